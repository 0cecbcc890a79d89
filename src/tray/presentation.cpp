/*
 * Derives everything the user sees from one TrayState copy. icon_look picks the picture and
 * tooltip, build_menu lists status lines and commands, and cut_utf16 shortens text to the shell's
 * UTF-16 limits. The menu's command ids are what TrayApp::run_command dispatches on. Status lines
 * and separators carry id 0, the value the caller treats as "nothing chosen".
 */
#include "tray/presentation.h"

#include "spool/agent_state_words.h"

namespace lumo::tray {

using platform::MenuEntry;
using platform::TrayPicture;

// The lead byte gives the sequence length, and only 4-byte sequences cost two units. With "aé😀"
// and 3 units: 'a' costs 1, 'é' 1, and '😀' would make 4, so the result is "aé".
std::string cut_utf16(std::string_view text, size_t units) {
  size_t used = 0;
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t len = 1;
    size_t cost = 1;
    if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cost = 2;
    } else if (c >= 0xE0) {
      len = 3;
    } else if (c >= 0xC2 && c < 0xE0) {
      len = 2;
    }
    // A sequence cut off by the end of the text counts its lead byte alone, as one unit.
    if (i + len > text.size()) len = 1;
    for (size_t k = 1; k < len; ++k) {
      // Any non-continuation byte inside the sequence drops it back to a single byte costing one
      // unit.
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        len = 1;
        cost = 1;
        break;
      }
    }
    if (used + cost > units) break;
    used += cost;
    i += len;
  }
  return std::string(text.substr(0, i));
}

IconLook icon_look(const TrayState& s) {
  IconLook look;
  // Precedence runs top to bottom: a pairing in progress hides the account, a pause hides the
  // engine state, and only recording changes the picture to kRecording.
  if (s.pairing_code) {
    look = {TrayPicture::kGrey, "Brivan Lumo · conectando…"};
  } else if (!s.account) {
    look = {TrayPicture::kGrey, "Brivan Lumo · não conectado"};
  } else if (s.auto_paused) {
    look = {TrayPicture::kGrey, "Brivan Lumo · gravação automática pausada"};
  } else if (s.engine_state == spool::kAgentRecording) {
    look = {TrayPicture::kRecording, "Brivan Lumo · gravando: " + s.meeting_title.value_or("reunião")};
  } else if (s.engine_state == spool::kAgentSending) {
    look = {TrayPicture::kNormal, "Brivan Lumo · enviando a reunião"};
  } else {
    look = {TrayPicture::kNormal, "Brivan Lumo · aguardando reunião"};
  }
  look.tooltip = cut_utf16(look.tooltip, kTooltipUnits);
  return look;
}

std::vector<MenuEntry> build_menu(const TrayState& s, bool local_copy) {
  std::vector<MenuEntry> m;
  auto status = [&](std::string text) { m.push_back(MenuEntry{0, std::move(text)}); };
  auto item = [&](int id, std::string text, bool checked = false) {
    m.push_back(MenuEntry{id, std::move(text), false, checked});
  };
  auto separator = [&] { m.push_back(MenuEntry{0, "", true}); };

  if (s.pairing_code) {
    status(s.pairing_code->empty() ? "Conectando…" : "Conectando… código " + *s.pairing_code);
  } else {
    status(s.account.value_or("Não conectado"));
  }
  // The second status line appears only when connected and not pairing. The "erro" state is shown
  // here only; the icon then shows "aguardando".
  if (s.account && !s.pairing_code) {
    if (s.auto_paused) {
      status("Gravação automática pausada");
    } else if (s.engine_state == "erro") {
      status("Gravador com erro (veja o registro)");
    } else if (s.engine_state == spool::kAgentRecording) {
      status("Gravando: " + s.meeting_title.value_or("reunião"));
    } else if (s.engine_state == spool::kAgentSending) {
      status("Enviando a reunião…");
    } else {
      status("Aguardando reunião (Teams, Zoom, Meet)");
    }
  }
  separator();
  item(kCmdOpenWebApp, "Abrir o Lumo");
  // kCmdConnect keeps one id while its label changes; run_command picks connect or cancel from the
  // same pairing_code test.
  if (s.pairing_code) {
    item(kCmdConnect, "Cancelar a conexão");
  } else if (!s.account) {
    item(kCmdConnect, "Conectar à minha conta…");
  } else {
    item(kCmdPause, s.auto_paused ? "Retomar gravação automática" : "Pausar gravação automática");
    item(kCmdConnect, "Conectar outra conta…");
  }
  // Both local-copy entries appear only with an account, and "Abrir as cópias" only while the copy
  // is on.
  if (s.account) {
    item(kCmdToggleLocalCopy, "Guardar cópia em Documentos\\Lumo", local_copy);
    if (local_copy) item(kCmdOpenCopies, "Abrir as cópias");
  }
  item(kCmdViewLog, "Ver registro");
  separator();
  item(kCmdQuit, "Sair");
  return m;
}

}  // namespace lumo::tray
