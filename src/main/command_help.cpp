/*
 * Holds each command's help text in a fixed table and answers the --help and --version requests
 * that run_engine handles before running a command. command_help finds a text by exact word,
 * asks_for_help scans the arguments after the command word, and version_text builds the version
 * line. Every word in the dispatch table needs an entry here, because run_engine dereferences
 * command_help's result once a command is found.
 */
#include "main/command_help.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/version.h"

namespace lumo {

namespace {

// The 8 must match the number of entries: an extra entry does not compile, and a missing one
// leaves an entry with an empty name and text.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kHelp{{
    {"login",
     "uso: lumo-cap login\n\n"
     "Conecta este computador à sua conta do Lumo: mostra um código e o endereço onde você o\n"
     "confirma, e espera a confirmação. A credencial fica guardada protegida para este usuário.\n"},
    {"logout",
     "uso: lumo-cap logout\n\n"
     "Desconecta este computador da sua conta e apaga a credencial guardada. Reuniões na fila\n"
     "continuam nela até o próximo login e lumo-cap flush.\n"},
    {"status",
     "uso: lumo-cap status\n\n"
     "Mostra a conta a que este computador está conectado e o que espera na fila de envio.\n"},
    {"flush",
     "uso: lumo-cap flush\n\n"
     "Envia as reuniões que ficaram na fila deste computador (por falta de rede ou porque a\n"
     "gravação foi interrompida), uma depois da outra. Uma gravação que ainda está em andamento\n"
     "é pulada. Num terminal, mostra o andamento de cada reunião.\n"},
    {"list",
     "uso: lumo-cap list\n\n"
     "Lista as sessões de áudio (pid, processo, estado e a raiz que --pid capturaria) e os\n"
     "aplicativos que usam o microfone agora.\n"},
    {"record",
     "uso: lumo-cap record (--process EXE | --pid N | --system | --auto) [opções]\n\n"
     "Grava o som de um aplicativo (ou do sistema), o microfone e imagens da janela da reunião,\n"
     "em blocos de 30 segundos enviados ao Lumo enquanto a reunião acontece. Ctrl+C termina.\n"
     "Só uma gravação conectada por vez: outra ao mesmo tempo termina com um aviso.\n\n"
     "o que gravar:\n"
     "  --process EXE     o aplicativo com esse executável (e os processos dele)\n"
     "  --pid N           o processo N e os processos dele\n"
     "  --system          todo o som do sistema\n"
     "  --auto            espera uma reunião começar (Teams, Zoom, Meet...) e grava ela\n"
     "opções:\n"
     "  --no-mic          sem o microfone\n"
     "  --no-frames       sem imagens da janela\n"
     "  --no-video        imagens, mas sem blocos de vídeo\n"
     "  --window TÍTULO   a janela cujo título contém TÍTULO\n"
     "  --fps N           imagens por segundo (padrão 1)\n"
     "  --secs S          para depois de S segundos\n"
     "  --rate HZ         taxa de amostragem do áudio (padrão 48000)\n"
     "  --codec opus|wav  formato dos blocos de áudio (padrão opus)\n"
     "  --offline         não envia: grava só neste computador\n"
     "  --out PASTA       onde guardar a gravação local\n"
     "  --out-root PASTA  guarda uma cópia numa subpasta datada de PASTA\n"
     "  --keep-local      guarda uma cópia local além de enviar\n"},
    {"detect",
     "uso: lumo-cap detect\n\n"
     "Observa as reuniões deste computador como record --auto as vê: uma linha JSON quando uma\n"
     "começa e outra quando termina. Ctrl+C sai.\n"},
    {"frames",
     "uso: lumo-cap frames (--window TÍTULO | --process EXE) [opções]\n\n"
     "Captura imagens de uma janela, sem som, para conferir o que o Lumo enxerga dela.\n\n"
     "opções:\n"
     "  --fps N           imagens por segundo (padrão 1)\n"
     "  --secs S          para depois de S segundos\n"
     "  --novel X         quanto uma imagem precisa mudar para ser guardada (padrão 0.0015)\n"
     "  --out PASTA       onde guardar as imagens\n"
     "  --video PASTA     grava também blocos de vídeo das imagens em PASTA\n"},
}};

}  // namespace

// Linear, case-sensitive search over the table; the matching text is copied into a new string.
std::optional<std::string> command_help(std::string_view command) {
  for (const auto& [name, text] : kHelp)
    if (name == command) return std::string(text);
  return std::nullopt;
}

// Element 0 is the command word and is skipped. A "--help" anywhere after it counts, even as an
// option's value, so "record --window --help" shows help.
bool asks_for_help(const ArgList& args) {
  const auto& e = args.elements();
  return e.size() > 1 && std::any_of(e.begin() + 1, e.end(), [](const std::string& a) { return a == "--help" || a == "-h"; });
}

// Example: with kVersion "1.2.0" this returns "lumo-cap 1.2.0\n".
std::string version_text() { return std::string("lumo-cap ") + kVersion + "\n"; }

}  // namespace lumo
