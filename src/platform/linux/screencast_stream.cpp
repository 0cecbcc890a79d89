// A PipeWire consumer on a loop of its own, driven by the capture's thread in short
// iterations so a stop is seen within one of them. Only raw video in memory the process can
// map (MemPtr, MemFd) is asked for; the frames are converted to BGRA rows.
#include "platform/linux/screencast_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/linux/pipewire_library.h"
#include "platform/linux/screencast_parts.h"

namespace lumo::platform::native_linux {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Longest wait of one loop iteration, so a stop or a closed source is noticed within about this
// many milliseconds.
constexpr int kIterateMs = 100;
// A producer whose formats have nothing in common with these (another pixel layout, DMA-BUF
// only) leaves the stream waiting for a link that never comes: past this, it is said so.
constexpr std::chrono::seconds kFormatLimit{15};
// Caps both sides of the size range offered and of the size accepted, which keeps the row and
// buffer sizes computed in on_process well within size_t.
constexpr uint32_t kMaxSide = 16384;

// Maps only the four layouts requested in the format offer; any other negotiated format ends the
// stream with an error.
std::optional<PixelOrder> order_of(uint32_t format) {
  switch (format) {
    case SPA_VIDEO_FORMAT_BGRx: return PixelOrder::kBgrx;
    case SPA_VIDEO_FORMAT_BGRA: return PixelOrder::kBgra;
    case SPA_VIDEO_FORMAT_RGBx: return PixelOrder::kRgbx;
    case SPA_VIDEO_FORMAT_RGBA: return PixelOrder::kRgba;
    default: return std::nullopt;
  }
}

// Shared by every callback through the listener's data pointer; the callbacks run inside
// pw_loop_iterate on the thread that called run_screencast_stream, so the fields need no lock.
struct StreamState {
  pw_stream* stream = nullptr;
  std::shared_ptr<FrameSlot> slot;
  milliseconds interval{500};
  std::optional<PixelOrder> order;
  uint32_t width = 0, height = 0;
  bool streaming = false;  // reached the streaming state once
  bool done = false;
  bool closed = false;
  std::optional<std::string> error;
  std::optional<steady_clock::time_point> last_store;
  std::vector<uint8_t> bgra;

  // The first error wins: later failures only end the loop without replacing the text.
  void fail(std::string text) {
    if (!error) error = std::move(text);
    done = true;
  }
};

// Only the new state is read; UNCONNECTED ends the run as a close by the other side, not as an
// error.
void on_state_changed(void* data, pw_stream_state, pw_stream_state state, const char* error) {
  auto* st = static_cast<StreamState*>(data);
  switch (state) {
    case PW_STREAM_STATE_ERROR:
      st->fail(fmt::format("transmissão do PipeWire: {}", error ? error : "erro sem descrição"));
      break;
    case PW_STREAM_STATE_STREAMING: st->streaming = true; break;
    case PW_STREAM_STATE_UNCONNECTED:
      st->closed = true;
      st->done = true;
      break;
    default: break;
  }
}

// Called when the format is negotiated: it checks the format, records size and pixel order, then
// answers with the buffer types it can read.
void on_param_changed(void* data, uint32_t id, const spa_pod* param) {
  auto* st = static_cast<StreamState*>(data);
  if (id != SPA_PARAM_Format || param == nullptr) return;
  uint32_t media_type = 0, media_subtype = 0;
  if (spa_format_parse(param, &media_type, &media_subtype) < 0 || media_type != SPA_MEDIA_TYPE_video ||
      media_subtype != SPA_MEDIA_SUBTYPE_raw) {
    st->fail("a transmissão não é vídeo sem compressão");
    return;
  }
  // A modifier property in the negotiated format means DMA-BUF frames, which have no plain memory
  // to read.
  if (spa_pod_find_prop(param, nullptr, SPA_FORMAT_VIDEO_modifier) != nullptr) {
    st->fail("a transmissão só oferece quadros em DMA-BUF, que esta captura não lê");
    return;
  }
  spa_video_info_raw raw{};
  if (spa_format_video_raw_parse(param, &raw) < 0) {
    st->fail("formato de vídeo ilegível na transmissão");
    return;
  }
  st->order = order_of(raw.format);
  if (!st->order) {
    st->fail(fmt::format("formato de pixel {} não suportado (só BGRx, BGRA, RGBx, RGBA)", uint32_t(raw.format)));
    return;
  }
  // For example, 0x720 or 20000x1080 is refused here, while 1x1 up to 16384x16384 is kept.
  if (raw.size.width == 0 || raw.size.height == 0 || raw.size.width > kMaxSide || raw.size.height > kMaxSide) {
    st->fail(fmt::format("tamanho de quadro inválido: {}x{}", raw.size.width, raw.size.height));
    return;
  }
  st->width = raw.size.width;
  st->height = raw.size.height;

  // The Buffers reply limits data types to a bitmask of MemPtr and MemFd; with MAP_BUFFERS set at
  // connect, MemFd memory is mapped so `data` points at it.
  uint8_t buffer[256];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const spa_pod* params[1];
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
  pw_stream_update_params(st->stream, params, 1);
}

void on_process(void* data) {
  auto* st = static_cast<StreamState*>(data);
  // Only the newest buffer matters: older ones go straight back.
  pw_buffer* newest = nullptr;
  // Drains the queue, handing each older buffer back at once: with three waiting, the first two
  // return and only the third is read.
  while (pw_buffer* b = pw_stream_dequeue_buffer(st->stream)) {
    if (newest) pw_stream_queue_buffer(st->stream, newest);
    newest = b;
  }
  if (!newest) return;
  const auto now = steady_clock::now();
  spa_buffer* buf = newest->buffer;
  // No order means no accepted format yet; after an error no more frames are stored, though the
  // buffer is still returned.
  if (buf && buf->n_datas > 0 && st->order && !st->error) {
    const spa_data& d = buf->datas[0];
    if (d.type == SPA_DATA_DmaBuf) {
      st->fail("a transmissão só entrega quadros em DMA-BUF, que esta captura não lê");
    } else if (d.data != nullptr && d.chunk != nullptr && d.chunk->size > 0 &&
               !(d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) && (!st->last_store || now - *st->last_store >= st->interval)) {
      const size_t row = size_t(st->width) * 4;
      const size_t stride = d.chunk->stride > 0 ? size_t(d.chunk->stride) : row;
      // Wraps the chunk offset into the buffer; the max of 1 avoids dividing by zero when maxsize
      // is 0.
      const size_t offset = d.chunk->offset % std::max<uint32_t>(d.maxsize, 1);
      // The last row needs only its pixels, not a full stride: 1920x1080 with stride 7680 needs
      // 7680 * 1079 + 7680 = 8,294,400 bytes.
      const size_t need = stride * (st->height - 1) + row;
      // A frame whose rows would run past the buffer, or whose stride is shorter than a row, is
      // skipped without an error.
      if (stride >= row && offset + need <= d.maxsize) {
        rows_to_bgra(static_cast<const uint8_t*>(d.data) + offset, stride, st->width, st->height, *st->order, st->bgra);
        // The converted buffer is packed, so its stride is exactly one row.
        st->slot->store(st->bgra.data(), st->width, st->height, row);
        st->last_store = now;
      }
    }
  }
  // Every dequeued buffer goes back to the stream, stored or not, so the producer does not run
  // out.
  pw_stream_queue_buffer(st->stream, newest);
}

// Errors about other objects than the core are ignored; EPIPE means the remote hung up, which
// counts as a close, not a failure.
void on_core_error(void* data, uint32_t id, int, int res, const char* message) {
  auto* st = static_cast<StreamState*>(data);
  if (id != PW_ID_CORE) return;
  if (res == -EPIPE) {
    st->closed = true;
    st->done = true;
    return;
  }
  st->fail(fmt::format("PipeWire: {}", message ? message : std::strerror(-res)));
}

}  // namespace

// Every early return closes `fd` itself until pw_context_connect_fd takes it over.
Result<StreamEnd> run_screencast_stream(int fd, uint32_t node, milliseconds interval, std::shared_ptr<FrameSlot> slot,
                                        std::stop_token stop, const std::function<bool()>& source_closed) {
  if (auto loaded = load_pipewire(); !loaded.ok()) {
    close(fd);
    return loaded.error();
  }
  // pw_init runs once per process, however many streams are run.
  static std::once_flag initialised;
  std::call_once(initialised, [] { pw_init(nullptr, nullptr); });

  StreamState st;
  st.slot = std::move(slot);
  st.interval = interval;

  // A plain loop, not a threaded one: it only makes progress while the loop below iterates it.
  pw_loop* loop = pw_loop_new(nullptr);
  if (!loop) {
    close(fd);
    return make_error("PipeWire: não foi possível criar o laço de eventos");
  }
  pw_context* context = pw_context_new(loop, nullptr, 0);
  if (!context) {
    close(fd);
    pw_loop_destroy(loop);
    return make_error("PipeWire: não foi possível criar o contexto");
  }
  // Takes the descriptor, also on failure.
  pw_core* core = pw_context_connect_fd(context, fd, nullptr, 0);
  if (!core) {
    // Saved before the destroy calls, which may change errno.
    const int err = errno;
    pw_context_destroy(context);
    pw_loop_destroy(loop);
    return make_error("PipeWire: a conexão do portal falhou: {}", std::strerror(err));
  }
  spa_hook core_listener{};
  pw_core_events core_events{};
  core_events.version = PW_VERSION_CORE_EVENTS;
  core_events.error = on_core_error;
  pw_core_add_listener(core, &core_listener, &core_events, &st);

  st.stream = pw_stream_new(core, "lumo-janela",
                            pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                              PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  // Stays kStopped unless the loop ends on an error or a close.
  Result<StreamEnd> outcome = StreamEnd::kStopped;
  if (!st.stream) {
    outcome = make_error("PipeWire: não foi possível criar a transmissão");
  } else {
    spa_hook stream_listener{};
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = on_state_changed;
    events.param_changed = on_param_changed;
    events.process = on_process;
    // Both the hook and the events struct live on this stack frame, so the listener is removed
    // before they go out of scope.
    pw_stream_add_listener(st.stream, &stream_listener, &events, &st);

    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_rectangle size_default{1280, 720}, size_min{1, 1}, size_max{kMaxSide, kMaxSide};
    const spa_fraction rate_default{30, 1}, rate_min{0, 1}, rate_max{1000, 1};
    const spa_pod* params[1];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                               SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size_default, &size_min, &size_max),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate_default, &rate_min, &rate_max)));
    // DONT_RECONNECT makes a vanished node end the stream instead of linking it to another.
    const int connected =
        pw_stream_connect(st.stream, PW_DIRECTION_INPUT, node,
                          pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                          PW_STREAM_FLAG_DONT_RECONNECT), params, 1);
    if (connected < 0) {
      outcome = make_error("PipeWire: não foi possível ligar ao nó {}: {}", node, std::strerror(-connected));
    } else {
      pw_loop_enter(loop);
      // The deadline is fixed once; it only matters while no format has been accepted.
      const auto format_by = steady_clock::now() + kFormatLimit;
      while (!st.done && !stop.stop_requested()) {
        if (!st.order && steady_clock::now() >= format_by) {
          st.fail(fmt::format("a janela não foi oferecida em {} s num formato que esta captura lê (BGRx, BGRA, RGBx "
                              "ou RGBA em memória comum, sem DMA-BUF)",
                              kFormatLimit.count()));
          break;
        }
        // Returns the number of sources dispatched or a negative errno; an interrupted wait is
        // retried.
        const int n = pw_loop_iterate(loop, kIterateMs);
        if (n < 0 && n != -EINTR) {
          st.fail(fmt::format("PipeWire: laço de eventos: {}", std::strerror(-n)));
          break;
        }
        // Checked after each iteration, so about every kIterateMs; an empty function is never
        // called.
        if (source_closed && source_closed()) {
          st.closed = true;
          break;
        }
      }
      pw_loop_leave(loop);
      // An error outranks a close; a stop request leaves kStopped.
      if (st.error) outcome = make_error("{}", *st.error);
      else if (st.closed) outcome = StreamEnd::kClosed;
    }
    // Teardown runs in reverse order of creation: stream first, then core, context and loop.
    spa_hook_remove(&stream_listener);
    pw_stream_destroy(st.stream);
  }
  spa_hook_remove(&core_listener);
  pw_core_disconnect(core);
  pw_context_destroy(context);
  pw_loop_destroy(loop);
  return outcome;
}

}  // namespace lumo::platform::native_linux
