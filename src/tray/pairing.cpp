/*
 * Turns the engine's `login` output into a pairing: parse_login_line picks the code and the
 * verification address out of standard output, verification_target decides what may be opened, and
 * pairing_failure_message picks the reason out of standard error. LineReader splits a pipe into
 * bounded lines for both streams. Pairing::start claims the pairing in TrayState by setting
 * pairing_code to "" and starts a worker running run(). run() spawns the engine, registers the
 * child under process_mu so cancel() can kill it, drains standard error on a second worker, and
 * reads standard output. It then waits for the exit and judges success by the exit code and the
 * account label now in the config file.
 */
#include "tray/pairing.h"

#include "core/utf8.h"
#include "tray/notices.h"
#include "tray/tray_files.h"

namespace lumo::tray {
namespace {

// Byte-wise, so no byte of a multi-byte UTF-8 character (all are 0x80 or above) ever counts as
// space.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool starts_with_ascii_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

LoginLine parse_login_line(std::string_view line) {
  constexpr std::string_view kCode = "Código: ";
  constexpr std::string_view kOpen = "Abra ";
  if (line.substr(0, kCode.size()) == kCode) return {LoginLine::kCode, std::string(trim(line.substr(kCode.size())))};
  if (line.substr(0, kOpen.size()) == kOpen) {
    std::string_view rest = line.substr(kOpen.size());
    while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
    size_t end = 0;
    while (end < rest.size() && !is_space(rest[end])) ++end;
    return {LoginLine::kOpen, std::string(rest.substr(0, end))};
  }
  return {};
}

std::string verification_target(std::string_view address) {
  const bool web = (starts_with_ascii_nocase(address, "http://") && address.size() > 7) ||
                   (starts_with_ascii_nocase(address, "https://") && address.size() > 8);
  if (!web) return web_app_address();
  // Control bytes, DEL and '"' send the address to the fallback. Bytes 0x80 and above pass, so
  // non-ASCII UTF-8 is kept.
  for (char c : address) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '"') return web_app_address();
  }
  return std::string(address);
}

std::string pairing_failure_message(std::string_view text) {
  std::string found;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without '\n' is still examined: find gives npos, the whole rest becomes the
    // line, and the loop ends on the emptied text.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, 5) == "Error" || line.find("expirou") != std::string_view::npos ||
        line.find("não consegui") != std::string_view::npos) {
      found = std::string(line);
      break;
    }
  }
  constexpr std::string_view kPrefix = "Error: ";
  // Each pass searches from the start again, so every occurrence goes, even nested ones: "Error:
  // Error: x" becomes "x".
  for (size_t at; (at = found.find(kPrefix)) != std::string::npos;) found.erase(at, kPrefix.size());
  return found;
}

// The consumed prefix is dropped before each read so the buffer holds only unread bytes. A failed
// read or a 0-byte read sets ended_, which then makes every later call return false.
bool LineReader::fill() {
  if (ended_) return false;
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  char chunk[8192];
  auto n = pipe_.read(chunk, sizeof chunk);
  if (!n.ok() || *n == 0) {
    ended_ = true;
    return false;
  }
  buf_.append(chunk, *n);
  return true;
}

// Once a line reaches max_line_, `cut` stops appending and the bytes up to the next '\n' are
// discarded. With max_line_ 4, "abcdefg\n" yields "abcd". `max_line_ - line.size()` cannot
// underflow because line never grows past max_line_.
bool LineReader::next(std::string& line) {
  line.clear();
  bool cut = false;
  while (true) {
    const size_t nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      if (!cut) line.append(buf_, pos_, std::min(nl - pos_, max_line_ - line.size()));
      pos_ = nl + 1;
      break;
    }
    if (!cut) {
      line.append(buf_, pos_, std::min(buf_.size() - pos_, max_line_ - line.size()));
      cut = line.size() >= max_line_;
    }
    pos_ = buf_.size();
    if (!fill()) {
      // At the end of the stream, a final line without '\n' is still returned; only an empty one
      // ends the reading.
      if (line.empty()) return false;
      break;
    }
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // Text that is not UTF-8 ends the reading like the end of the stream.
  if (!valid_utf8(line) && !cut) {
    ended_ = true;
    return false;
  }
  if (cut) line = utf8_prefix(line, line.size());  // a cut may split a character
  return true;
}

// Held through shared_ptr by both Pairing and each worker lambda, so the worker can keep using it
// after the Pairing is destroyed. process_mu guards `process` and `cancel_requested`.
struct Pairing::Shared {
  PairingServices deps;
  std::mutex process_mu;
  std::shared_ptr<platform::ChildProcess> process;
  // A cancel that arrives while the engine is still being started applies once it is held.
  bool cancel_requested = false;
};

Pairing::Pairing(PairingServices deps) : s_(std::make_shared<Shared>()) { s_->deps = std::move(deps); }

Pairing::~Pairing() = default;

bool Pairing::start() {
  auto& shared = *s_->deps.shared;
  // A click that arrives behind "Sair" must not leave a pairing engine the quit never sees.
  const bool running = shared.update([&](TrayState& st) {
    // The check and the claim happen in one update, so of two quick clicks only one sees no
    // pairing_code. The "" value is what the menu shows as "Conectando…".
    if (st.pairing_code || shared.quit_requested.raised()) return true;
    st.pairing_code = std::string();
    return false;
  });
  if (running) return true;
  {
    std::lock_guard lock(s_->process_mu);
    // Cleared so that a cancel aimed at an earlier pairing does not kill this one's engine.
    s_->cancel_requested = false;
  }
  post_refresh(*s_->deps.shell);
  auto s = s_;
  auto w = Worker<Unit>::start("pareamento", [s](std::stop_token) -> Result<Unit> {
    run(s);
    return Unit{};
  });
  if (!w.ok()) return false;
  thread_ = std::move(w).value();
  return true;
}

void Pairing::cancel() {
  std::lock_guard lock(s_->process_mu);
  s_->cancel_requested = true;
  if (s_->process) s_->process->kill();
}

bool Pairing::join_for(std::chrono::milliseconds limit) { return !thread_ || thread_->join_for(limit); }

void Pairing::run(const std::shared_ptr<Shared>& s) {
  const PairingServices& d = s->deps;
  TrayShared& shared = *d.shared;
  platform::TrayShell& shell = *d.shell;
  auto spec = engine_spec(d.paths, {"login"});
  auto started = d.spawn(spec);
  if (!started.ok()) {
    shared.update([](TrayState& st) { st.pairing_code.reset(); });
    d.error_box("Não consegui iniciar o pareamento: " + started.error().to_string_alternate());
    post_refresh(shell);
    return;
  }
  std::shared_ptr<platform::ChildProcess> child = std::move(started).value();
  std::shared_ptr<platform::PipeReader> err_pipe = child->take_stderr();
  std::unique_ptr<platform::PipeReader> out_pipe = child->take_stdout();
  {
    std::lock_guard lock(s->process_mu);
    s->process = child;
    // A cancel() or quit that came before the child was registered found no process; it is
    // honoured here.
    if (s->cancel_requested || shared.quit_requested.raised()) child->kill();
  }
  // Standard error is read concurrently so the child never blocks on a full error pipe while this
  // thread reads standard output. The lines are joined with '\n'.
  auto err_reader = Worker<std::string>::start("pareamento-erros", [err_pipe](std::stop_token) -> Result<std::string> {
    std::string all;
    if (!err_pipe) return all;
    LineReader lines(*err_pipe);
    std::string line;
    for (bool first = true; lines.next(line); first = false) {
      if (!first) all += '\n';
      all += line;
    }
    return all;
  });

  if (out_pipe) {
    LineReader lines(*out_pipe);
    std::string line;
    while (lines.next(line)) {
      const LoginLine parsed = parse_login_line(line);
      if (parsed.kind == LoginLine::kCode) {
        shared.update([&](TrayState& st) { st.pairing_code = parsed.value; });
        post_refresh(shell);
      } else if (parsed.kind == LoginLine::kOpen) {
        // If no "Código" line came before the address, the balloon shows an empty code.
        const std::string code = shared.update([](TrayState& st) { return st.pairing_code.value_or(""); });
        d.open(verification_target(parsed.value));
        show_balloon(shell, "Conecte este computador", "Confirme o código " + code + " no navegador que abriu.");
      }
    }
    out_pipe.reset();
  }

  std::shared_ptr<platform::ChildProcess> taken;
  {
    std::lock_guard lock(s->process_mu);
    // Taking the child out under the lock means a later cancel() finds nothing and does not kill a
    // process that has already been waited for.
    taken = std::move(s->process);
  }
  std::optional<int> exit_code;
  if (taken) {
    auto code = taken->wait();
    if (code.ok()) exit_code = *code;
  }
  std::string err_text;
  if (err_reader.ok()) {
    (*err_reader)->join();
    auto r = (*err_reader)->take_result("pareamento-erros");
    if (r.ok()) err_text = std::move(r).value();
  }
  shared.update([](TrayState& st) { st.pairing_code.reset(); });
  const auto label = read_account_label(d.paths.config_file);

  // Success needs all three: a child was held, it exited with 0, and the config file now names an
  // account.
  if (taken && exit_code == 0 && label) {
    shared.update([&](TrayState& st) { st.account = label; });
    show_balloon(shell, "Pronto, conectado",
                 *label + "\nO Lumo grava sozinho quando uma reunião começar no Teams, Zoom ou Meet.");
    write_log(d.paths.log_file, "pareado: " + *label);
  } else {
    const std::string message = pairing_failure_message(err_text);
    // During a quit no balloon is shown, but the log line is always written, even with an empty
    // message.
    if (!shared.quit_requested.raised() && !message.empty()) show_balloon(shell, "Pareamento não concluído", message);
    write_log(d.paths.log_file, "pareamento não concluído: " + message);
  }
  post_refresh(shell);
}

}  // namespace lumo::tray
