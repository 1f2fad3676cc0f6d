/*
 * pwd_policy.hpp: header-only C++17 layer over the C API of pwd_policy.h.
 *
 *   pwd_policy::client   owns a client object (pwd_policy_client_create ..
 *                        pwd_policy_client_delete)
 *   pwd_policy::server   owns a server object and its listening message
 *                        server (pwd_policy_server_add_message_handler ..
 *                        pwd_policy_server_del_message_handler)
 *   pwd_policy::message  what a message callback receives: header and payload
 *   pwd_policy::errc     the PWD_POLICY_ERR_ codes as std::error_code
 *
 * Setup (constructors, set_service, on) throws pwd_policy::error, except
 * client::create, which reports in a std::error_code; the message path
 * (sends, decodes) returns std::error_code and never throws.
 * Callbacks are any callable; the layer adds one indirect call per message.
 *
 * Needs only the C API, so it works with any host support library that
 * keeps the contract of pwd_policy_host.h (it relies on deleting a message
 * server reporting every live entry gone).  The event loop itself comes
 * from the host: with tavo, see tavo.hpp.  As with the C API, everything
 * runs on the thread that runs the event loop, and the loop (master) must
 * outlive the clients and servers made on it.
 */
#ifndef PWD_POLICY_HPP
#define PWD_POLICY_HPP

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include "pwd_policy.h"

namespace pwd_policy {

// ---- Errors ----------------------------------------------------------

enum class errc : int {
    fail = PWD_POLICY_ERR_FAIL,
    param = PWD_POLICY_ERR_PARAM,
    nomem = PWD_POLICY_ERR_NOMEM,
    buf_short = PWD_POLICY_ERR_BUF_SHORT,
    decode = PWD_POLICY_ERR_DECODE,
    read = PWD_POLICY_ERR_READ,
    length = PWD_POLICY_ERR_LENGTH,
    not_connected = PWD_POLICY_ERR_NOT_CONNECTED,
    encode = PWD_POLICY_ERR_ENCODE,
    write = PWD_POLICY_ERR_WRITE,
    read_head = PWD_POLICY_ERR_READ_HEAD,
};

} // namespace pwd_policy

namespace std {
template <> struct is_error_code_enum<pwd_policy::errc> : true_type {};
} // namespace std

namespace pwd_policy {

class error_category_impl final : public std::error_category {
public:
    const char *name() const noexcept override { return "pwd_policy"; }

    std::string message(int code) const override
    {
        switch (code) {
        case PWD_POLICY_OK: return "success";
        case PWD_POLICY_ERR_FAIL: return "request refused (unsupported service or oversized frame)";
        case PWD_POLICY_ERR_PARAM: return "invalid argument or missing record";
        case PWD_POLICY_ERR_NOMEM: return "out of memory";
        case PWD_POLICY_ERR_BUF_SHORT: return "too few bytes in the buffer";
        case PWD_POLICY_ERR_DECODE: return "frame header not decodable";
        case PWD_POLICY_ERR_READ: return "reading a message failed";
        case PWD_POLICY_ERR_LENGTH: return "frame length outside 8..1024";
        case PWD_POLICY_ERR_NOT_CONNECTED: return "not connected";
        case PWD_POLICY_ERR_ENCODE: return "encoding the payload failed";
        case PWD_POLICY_ERR_WRITE: return "writing to the socket failed";
        case PWD_POLICY_ERR_READ_HEAD: return "short frame header";
        default: return "unknown pwd_policy error " + std::to_string(code);
        }
    }

    std::error_condition default_error_condition(int code) const noexcept override
    {
        switch (code) {
        case PWD_POLICY_ERR_PARAM: return std::errc::invalid_argument;
        case PWD_POLICY_ERR_NOMEM: return std::errc::not_enough_memory;
        case PWD_POLICY_ERR_NOT_CONNECTED: return std::errc::not_connected;
        case PWD_POLICY_ERR_READ:
        case PWD_POLICY_ERR_WRITE: return std::errc::io_error;
        case PWD_POLICY_ERR_LENGTH:
        case PWD_POLICY_ERR_BUF_SHORT: return std::errc::message_size;
        default: return std::error_condition(code, *this);
        }
    }
};

inline const std::error_category &error_category() noexcept
{
    static const error_category_impl category;
    return category;
}

inline std::error_code make_error_code(errc e) noexcept
{
    return std::error_code(static_cast<int>(e), error_category());
}

// A C result as an error code: 0 and byte counts are success.
inline std::error_code to_error_code(int32_t result) noexcept
{
    return result < 0 ? std::error_code(result, error_category()) : std::error_code();
}

// Thrown by the setup calls.
class error : public std::system_error {
public:
    error(std::error_code code, const char *what) : std::system_error(code, what) {}
    error(errc code, const char *what) : std::system_error(make_error_code(code), what) {}
};

namespace detail {

inline void check(int32_t result, const char *what)
{
    if (result < 0) {
        throw error(to_error_code(result), what);
    }
}

inline void check_type(uint32_t type, const char *what)
{
    if (type < PWD_POLICY_MSG_SERVICE || type >= PWD_POLICY_MSG_TYPE_COUNT) {
        throw error(errc::param, what);
    }
}

} // namespace detail


// ---- Received messages ------------------------------------------------

// The payload of one received frame, during its callback.  The decode
// calls advance over what they consume, as the C codecs do; what a callback
// leaves unread is skipped by the library.
class message {
public:
    message(uint8_t **cursor, uint16_t *remain, const pwd_policy_msg_header &header) noexcept
        : cursor_(cursor), remain_(remain), header_(header)
    {
    }

    const pwd_policy_msg_header &header() const noexcept { return header_; }
    uint16_t type() const noexcept { return header_.type; }
    uint32_t id() const noexcept { return header_.msg_id; }
    // The unread payload bytes.
    const uint8_t *data() const noexcept { return *cursor_; }
    uint16_t size() const noexcept { return *remain_; }

    std::error_code decode(pwd_policy_service &out) noexcept
    {
        return to_error_code(pwd_policy_decode_service(cursor_, remain_, &out));
    }
    std::error_code decode(pwd_policy_msg_cfg_info &out) noexcept
    {
        return to_error_code(pwd_policy_decode_msg_cfg_info(cursor_, remain_, &out));
    }

    // For the C calls that take the cursor pair.
    uint8_t **cursor() const noexcept { return cursor_; }
    uint16_t *remain() const noexcept { return remain_; }

private:
    uint8_t **cursor_;
    uint16_t *remain_;
    const pwd_policy_msg_header &header_;
};

namespace detail {

// One callback slot: the callable and the first exception it let out.
// Its address is the C slot's argument, so it never moves.
template <class Conn> struct callback_slot {
    std::function<int32_t(Conn &, message &)> fn;
    std::exception_ptr *failure = nullptr;

    // The library calls this; exceptions must not cross its C frames.
    static int32_t trampoline(uint8_t **cursor, uint16_t *remain, pwd_policy_msg_header *header,
                              void *conn, void *arg) noexcept
    {
        auto *slot = static_cast<callback_slot *>(arg);
        message msg(cursor, remain, *header);
        try {
            return slot->fn(*static_cast<Conn *>(conn), msg);
        } catch (...) {
            if (slot->failure != nullptr && !*slot->failure) {
                *slot->failure = std::current_exception();
            }
            return PWD_POLICY_ERR_FAIL;
        }
    }
};

// Any callable taking (Conn&, message&), returning int32_t or nothing (0).
template <class Conn, class F> std::function<int32_t(Conn &, message &)> adapt(F &&f)
{
    using Fn = std::decay_t<F>;
    static_assert(std::is_invocable_v<Fn &, Conn &, message &>,
                  "a message callback takes (connection &, pwd_policy::message &)");
    if constexpr (std::is_void_v<std::invoke_result_t<Fn &, Conn &, message &>>) {
        return [g = Fn(std::forward<F>(f))](Conn &conn, message &msg) mutable -> int32_t {
            g(conn, msg);
            return 0;
        };
    } else {
        return std::function<int32_t(Conn &, message &)>(std::forward<F>(f));
    }
}

template <class Conn> struct callback_table {
    callback_slot<Conn> slots[PWD_POLICY_MSG_TYPE_COUNT];
    std::exception_ptr failure;

    callback_table() noexcept
    {
        for (auto &slot : slots) {
            slot.failure = &failure;
        }
    }
    void rethrow() { if (failure) { std::rethrow_exception(std::exchange(failure, nullptr)); } }
};

} // namespace detail

// ---- Client -------------------------------------------------------------

// Owns a client object.  Typical use:
//   pwd_policy::client c(master);           // throws when TMPDIR is unusable
// or, without exceptions, an empty client (false) and the reason in ec:
//   std::error_code ec;
//   auto c = pwd_policy::client::create(master, ec);
//   if (!c) { ... ec == pwd_policy::errc::param: no master, TMPDIR unset or
//                 longer than 92 characters; errc::nomem: out of memory }
//   c.set_protocol(7);
//   c.on(PWD_POLICY_MSG_SERVICE_REPLY, [&](auto &h, auto &msg) { ... });
//   c.set_service();                        // creates the connection handler
//   c.start();
// Callbacks get the connection handler (pwd_policy_client_handler) and the
// message.  A callback must not destroy the client that calls it.
class client {
public:
    using handler_type = pwd_policy_client_handler;

    explicit client(struct tavo_master *master)
        : callbacks_(std::make_unique<detail::callback_table<handler_type>>())
    {
        if (master == nullptr) {
            throw error(errc::param, "pwd_policy::client: no event loop");
        }
        pc_ = pwd_policy_client_create(master);
        if (pc_ == nullptr) {
            throw error(errc::param,
                        "pwd_policy::client: cannot derive the server path (TMPDIR unset or "
                        "too long) or out of memory");
        }
    }
    // The constructor's checks without an exception: on failure an empty
    // client (operator bool false, on which only destruction and moves are
    // allowed) and ec set; on success ec cleared.
    static client create(struct tavo_master *master, std::error_code &ec) noexcept
    {
        client c;
        ec.clear();
        if (master == nullptr) {
            ec = errc::param;
            return c;
        }
        try {
            c.callbacks_ = std::make_unique<detail::callback_table<handler_type>>();
        } catch (const std::bad_alloc &) {
            ec = errc::nomem;
            return c;
        }
        c.pc_ = pwd_policy_client_create(master);
        if (c.pc_ == nullptr) {
            c.callbacks_.reset();
            ec = errc::param; // TMPDIR unset or too long, or out of memory
        }
        return c;
    }
    ~client() { reset(); }

    client(client &&other) noexcept
        : pc_(std::exchange(other.pc_, nullptr)), callbacks_(std::move(other.callbacks_))
    {
    }
    client &operator=(client &&other) noexcept
    {
        if (this != &other) {
            reset();
            pc_ = std::exchange(other.pc_, nullptr);
            callbacks_ = std::move(other.callbacks_);
        }
        return *this;
    }
    client(const client &) = delete;
    client &operator=(const client &) = delete;

    // Before set_service: the handler copies them there once.
    void set_version(int version) noexcept { pwd_policy_client_set_version(pc_, version); }
    void set_protocol(uint32_t protocol_id) noexcept
    {
        pwd_policy_client_set_protocol(pc_, protocol_id);
    }
    // The C notifier has no argument: a plain function.
    void set_disconnect_fn(void (*fn)(void)) noexcept
    {
        if (pc_ != nullptr) {
            pc_->disconnect_fn = fn;
        }
    }

    // Calls f(handler, message) for every received frame of type 1..3
    // (f may return int32_t, negative for failure, or nothing).  Replacing
    // the callable of a type from inside that type's callback is not allowed.
    template <class F> void on(uint32_t type, F &&f)
    {
        detail::check_type(type, "pwd_policy::client::on: message type outside 1..3");
        auto &slot = callbacks_->slots[type];
        slot.fn = detail::adapt<handler_type>(std::forward<F>(f));
        pwd_policy_client_set_callback(pc_, type, &detail::callback_slot<handler_type>::trampoline,
                                       &slot);
    }
    // Stops calls for type.  The callable itself is kept until it is
    // replaced or the client goes, so a callback may clear its own type.
    void clear(uint32_t type) noexcept
    {
        pwd_policy_client_set_callback(pc_, type, nullptr, nullptr);
    }

    // Creates the connection handler.  transport_opt3/4 go to the host.
    void set_service(uint32_t service = PWD_POLICY_SERVICE_PWD, int transport_opt3 = 0,
                     int transport_opt4 = 0)
    {
        detail::check(pwd_policy_client_set_service(pc_, service, transport_opt3, transport_opt4),
                      "pwd_policy::client::set_service");
    }
    void start() noexcept { pwd_policy_client_start(pc_); }
    void stop() noexcept { pwd_policy_client_stop(pc_); }

    // The message path: error codes, no exceptions.
    std::error_code send_cfg_info(int32_t msg_type, int32_t msg_value) noexcept
    {
        return to_error_code(pwd_policy_client_send_cfg_info_msg(pc_, msg_type, msg_value));
    }
    void set_client_id(const pwd_policy_service &service) noexcept
    {
        pwd_policy_client_id_set(pc_, &service);
    }
    void unset_client_id() noexcept { pwd_policy_client_id_unset(pc_); }

    bool connected() const noexcept
    {
        return pc_ != nullptr && pc_->handler != nullptr && pc_->handler->connected != 0;
    }
    const pwd_policy_msg_stats &stats() const noexcept { return pc_->stats; }
    const char *server_path() const noexcept { return pc_->serv_path; }
    pwd_policy_client *get() const noexcept { return pc_; }
    handler_type *handler() const noexcept { return pc_ != nullptr ? pc_->handler : nullptr; }
    explicit operator bool() const noexcept { return pc_ != nullptr; }

    // Rethrows (once) the first exception a callback let out; the library
    // saw that callback fail with PWD_POLICY_ERR_FAIL.
    void rethrow_callback_exception()
    {
        if (callbacks_) {
            callbacks_->rethrow();
        }
    }

private:
    client() noexcept = default;

    void reset() noexcept
    {
        pwd_policy_client_delete(std::exchange(pc_, nullptr));
        callbacks_.reset();
    }

    pwd_policy_client *pc_ = nullptr;
    std::unique_ptr<detail::callback_table<handler_type>> callbacks_;
};

// ---- Server -------------------------------------------------------------

struct server_options {
    int backlog = 0;              // transport_opt3 (tavo: listen backlog, 0: system maximum)
    int mode = 0;                 // transport_opt4 (tavo: socket file mode, 0: 0600)
    uint32_t write_queue_limit = 0; // soft limit per entry, bytes; 0: the library's default
    uint32_t write_queue_hard_limit = 0;   // 0: 4 times the soft limit, at most 4294967295
    uint32_t write_queue_soft_seconds = 0; // 0: the library's default
    uint32_t total_queue_limit = 0;        // all entries, bytes; 0: the library's default
    uint32_t uid_share_percent = 0;        // most one user may hold, of the total; 0: default
};

// Owns a server object listening on a path.  The registry (the client-id
// vector) comes from the host and must outlive the server; with tavo,
// tavo::vector.  Callbacks get the server entry (pwd_policy_mse) of the
// connection and the message; reply with the free functions below.
class server {
public:
    using entry_type = pwd_policy_mse;

    server(struct tavo_master *master, struct tavo_vector *registry, const std::string &path,
           server_options options = {})
        : state_(std::make_unique<state>())
    {
        if (master == nullptr || registry == nullptr) {
            throw error(errc::param, "pwd_policy::server: no event loop or registry");
        }
        state_->object.master = master;
        state_->object.mse_vector = registry;
        listener_ = pwd_policy_server_add_message_handler(master, path.c_str(), options.backlog,
                                                          options.mode);
        if (listener_ == nullptr) {
            throw error(errc::fail, "pwd_policy::server: cannot listen on the path");
        }
        const pwd_policy_queue_limits limits{options.write_queue_limit,
                                             options.write_queue_hard_limit,
                                             options.total_queue_limit,
                                             options.write_queue_soft_seconds,
                                             options.uid_share_percent};
        if (const int32_t rc = pwd_policy_server_set_queue_limits(listener_, &limits); rc != 0) {
            pwd_policy_server_del_message_handler(std::exchange(listener_, nullptr));
            throw error(static_cast<errc>(rc), "pwd_policy::server: queue limits refused");
        }
        // Accepts come from the loop, after this.
        listener_->user = &state_->object;
    }
    ~server() { reset(); }

    server(server &&other) noexcept
        : state_(std::move(other.state_)), listener_(std::exchange(other.listener_, nullptr))
    {
    }
    server &operator=(server &&other) noexcept
    {
        if (this != &other) {
            reset();
            state_ = std::move(other.state_);
            listener_ = std::exchange(other.listener_, nullptr);
        }
        return *this;
    }
    server(const server &) = delete;
    server &operator=(const server &) = delete;

    template <class F> void on(uint32_t type, F &&f)
    {
        detail::check_type(type, "pwd_policy::server::on: message type outside 1..3");
        auto &slot = state_->callbacks.slots[type];
        slot.fn = detail::adapt<entry_type>(std::forward<F>(f));
        pwd_policy_server_set_callback(&state_->object, type,
                                       &detail::callback_slot<entry_type>::trampoline, &slot);
    }
    // As client::clear.
    void clear(uint32_t type) noexcept
    {
        if (state_) {
            pwd_policy_server_set_callback(&state_->object, type, nullptr, nullptr);
        }
    }

    // Ends the connection of protocol_id (lowest slot), as the C call.
    void disconnect_protocol(uint32_t protocol_id) noexcept
    {
        pwd_policy_server_del_mse(protocol_id, &state_->object);
    }

    pwd_policy_server *get() const noexcept { return state_ ? &state_->object : nullptr; }
    // What the write queues hold and the connections they cost.
    pwd_policy_queue_stats queue_stats() const noexcept
    {
        pwd_policy_queue_stats stats{};
        pwd_policy_server_get_queue_stats(listener_, &stats);
        return stats;
    }
    struct message_server *listener() const noexcept { return listener_; }
    explicit operator bool() const noexcept { return listener_ != nullptr; }

    void rethrow_callback_exception()
    {
        if (state_) {
            state_->callbacks.rethrow();
        }
    }

private:
    // The C side holds pointers into it, so it stays where it is.
    struct state {
        pwd_policy_server object{};
        detail::callback_table<entry_type> callbacks;
    };

    void reset() noexcept
    {
        // Deleting the listener reports every live entry gone (the host
        // seam's contract), which frees the entries and empties their
        // registry slots.
        pwd_policy_server_del_message_handler(std::exchange(listener_, nullptr));
        state_.reset();
    }

    std::unique_ptr<state> state_;
    struct message_server *listener_ = nullptr;
};

// Server-side message path.
inline std::error_code send_service(pwd_policy_mse &entry, uint32_t msg_id,
                                    const pwd_policy_service &service) noexcept
{
    return to_error_code(pwd_policy_server_send_service(&entry, msg_id, &service));
}

inline std::error_code send_cfg_info_reply(pwd_policy_mse &entry, uint32_t msg_id,
                                           const pwd_policy_msg_cfg_info &info,
                                           uint32_t type = PWD_POLICY_MSG_CFG_INFO) noexcept
{
    return to_error_code(pwd_policy_server_send_cfg_info_reply(&entry, msg_id, &info, type));
}

// Registers a client from its service record: version, protocol, service
// flag, then a client id (kept when the claim is valid).  The id, or the
// error; record.client_id holds the id on success.
inline std::error_code register_client(pwd_policy_mse &entry, pwd_policy_service &record) noexcept
{
    pwd_policy_server_set_version(&entry, record.version);
    pwd_policy_server_set_protocol(&entry, record.protocol_id);
    if ((record.flags & PWD_POLICY_SERVICE_PWD) != 0) {
        pwd_policy_server_set_service(&entry, PWD_POLICY_SERVICE_PWD);
    }
    const int32_t id = pwd_policy_server_get_client_id(&record, &entry);
    if (id < 0) {
        return to_error_code(id);
    }
    record.client_id = static_cast<uint32_t>(id);
    return {};
}

} // namespace pwd_policy

#endif /* PWD_POLICY_HPP */
