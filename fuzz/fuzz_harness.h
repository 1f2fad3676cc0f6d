// Fuzz harnesses: each takes one input and runs it through a part of the
// library.  libFuzzer drives them (the *_main.cpp entry points), and the
// test suite replays the seed corpus and every kept regression input.
#ifndef FUZZ_FUZZ_HARNESS_H
#define FUZZ_FUZZ_HARNESS_H

#include <cstddef>
#include <cstdint>

namespace fuzz {

// Decoders and parse functions on arbitrary bytes and counts; what decodes
// must encode back to the same bytes.
int run_codecs(const uint8_t *data, size_t size);
// Bytes from a peer into the server receive path with the reference
// server's registration and configuration callbacks attached.
int run_server_read(const uint8_t *data, size_t size);
// Bytes from a server into the client receive path.
int run_client_read(const uint8_t *data, size_t size);
// Bytes from a peer, cut into writes of a size the input chooses, to a
// listening reference server through the platform's transport.
int run_transport(const uint8_t *data, size_t size);
// A state file's bytes through the server's loader; what loads must be
// within the limits and survive a compact rewrite unchanged.
int run_state_load(const uint8_t *data, size_t size);

} // namespace fuzz

#endif
