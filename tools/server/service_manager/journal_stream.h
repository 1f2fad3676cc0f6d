// Whether standard error goes to the systemd journal: JOURNAL_STREAM holds
// "DEVICE:INODE" of the stream the manager connected, and it counts only
// while standard error is still that stream.
#ifndef TOOLS_SERVER_SERVICE_MANAGER_JOURNAL_STREAM_H
#define TOOLS_SERVER_SERVICE_MANAGER_JOURNAL_STREAM_H

namespace tools {

bool stderr_is_journal();

} // namespace tools

#endif
