/*
 * Prints the queue summary line, adding the queue's folder on a second line when the account is
 * not signed in; it never reports an error.
 */
#include "main/status.h"

#include <fmt/format.h>

#include "core/paths.h"
#include "queue/queue_summary.h"

namespace lumo {

Status show_status(const AccountServices& services, const std::filesystem::path& queue) {
  const std::string summary = queue_summary_line(summarize_queue(queue));
  if (account_status(services) == AccountStatus::kSignedIn) {
    services.console.out(summary + "\n");
  } else {
    services.console.out(fmt::format("{}\nfila em {}\n", summary, path_utf8(queue)));
  }
  return ok_status();
}

}  // namespace lumo
