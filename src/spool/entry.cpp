/*
 * Commits one queue entry in a fixed order: the side file, then the data under a temporary name,
 * then a rename to its final name, with the hook called after each step. commit_entry writes the
 * bytes itself. PartFile leaves writing its .part to the caller and only adds the side file and
 * the rename.
 */
#include "spool/entry.h"

#include <system_error>

#include "core/file_io.h"
#include "core/paths.h"
#include "spool/layout.h"

namespace lumo::spool {

namespace fs = std::filesystem;

namespace {

fs::path named(const fs::path& dir, std::string_view stem, std::string_view suffix) {
  std::string name(stem);
  name += suffix;
  return dir / fs::path(name);
}

std::string dotted(std::string_view ext) { return "." + std::string(ext); }

// An empty hook is allowed; crash tests set one to stop the process between two steps.
void step_done(const CommitHooks& hooks) {
  if (hooks.after_step) hooks.after_step();
}

Status write_side(const fs::path& side, std::string_view side_json, const CommitHooks& hooks) {
  if (auto written = write_whole_file(side, side_json); !written)
    return make_error("{}: {}", path_utf8(side), written.error().message());
  step_done(hooks);
  return ok_status();
}

Status put_in_place(const fs::path& part, const fs::path& data, const CommitHooks& hooks) {
  std::error_code ec;
  fs::rename(part, data, ec);
  if (ec) return make_error("{}: {}", path_utf8(data), ec.message());
  step_done(hooks);
  return ok_status();
}

}  // namespace

Status commit_entry(const fs::path& dir, std::string_view stem, std::string_view side_json, std::string_view bytes,
                    std::string_view ext, const CommitHooks& hooks) {
  LUMO_TRY_STATUS(write_side(named(dir, stem, dotted(kSideExtension)), side_json, hooks));
  // Here the temporary is <stem>.part, without the data extension, unlike PartFile's
  // <stem>.<ext>.part.
  const fs::path part = named(dir, stem, kPartSuffix);
  if (auto written = write_whole_file(part, bytes); !written)
    return make_error("{}: {}", path_utf8(part), written.error().message());
  step_done(hooks);
  // The rename runs only after both writes succeeded; a failed data write returns first and leaves
  // the side file and the .part behind.
  return put_in_place(part, named(dir, stem, dotted(ext)), hooks);
}

PartFile::PartFile(fs::path dir, std::string stem, std::string ext)
    : dir_(std::move(dir)), stem_(std::move(stem)), ext_(std::move(ext)) {
  part_ = named(dir_, stem_, dotted(ext_) + std::string(kPartSuffix));
}

fs::path PartFile::data_path() const { return named(dir_, stem_, dotted(ext_)); }

fs::path PartFile::side_path() const { return named(dir_, stem_, dotted(kSideExtension)); }

Status PartFile::commit(std::string_view side_json, const CommitHooks& hooks) const {
  LUMO_TRY_STATUS(write_side(side_path(), side_json, hooks));
  return put_in_place(part_, data_path(), hooks);
}

void PartFile::discard() const {
  std::error_code ec;
  fs::remove(part_, ec);
}

}  // namespace lumo::spool
