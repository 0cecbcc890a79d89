// Placeholder until the /proc table lands.
#include "platform/linux/native_parts.h"

namespace lumo::platform::native_linux {
namespace {
class ProcTable final : public ProcessTableSource {
 public:
  Result<std::vector<ProcessEntry>> snapshot() override { return make_error("/proc: ainda não implementado"); }
};
}  // namespace
std::unique_ptr<ProcessTableSource> make_proc_process_table() { return std::make_unique<ProcTable>(); }
}  // namespace lumo::platform::native_linux
