#include "daemon/session_resume/restore.hpp"

namespace ow::daemon::session_resume {
}  // namespace ow::daemon::session_resume
