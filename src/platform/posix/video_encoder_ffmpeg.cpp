// H.264 in MP4 through FFmpeg's libraries: libx264 via libavcodec, the MP4 muxer of
// libavformat, and libswscale for BGRA -> YUV 4:2:0. The libraries and what they pull in
// (well over a hundred shared objects) are opened when the first encoder is made, so every
// command that records no video starts without mapping them. The headers still give the
// structures' layout, hence the sonames follow the headers' major versions.
#include <dlfcn.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <fmt/format.h>

#include <array>
#include <mutex>
#include <optional>

#include "core/paths.h"
#include "platform/posix/posix_parts.h"
#include "platform/video_encoder.h"

namespace lumo::platform {

namespace {

// Frame times arrive in 100 ns ticks; ten million make one second.
constexpr int64_t kTicksPerSecond = 10'000'000;

// Every FFmpeg function the encoder calls, with the library that exports it.
#define LUMO_FFMPEG_FUNCTIONS(X)                                                                              \
  X(avutil, av_strerror)                                                                                      \
  X(avutil, av_dict_set)                                                                                      \
  X(avutil, av_dict_free)                                                                                     \
  X(avutil, av_frame_alloc)                                                                                   \
  X(avutil, av_frame_get_buffer)                                                                              \
  X(avutil, av_frame_make_writable)                                                                           \
  X(avutil, av_frame_free)                                                                                    \
  X(avutil, av_log_set_level)                                                                                 \
  X(swscale, sws_getContext)                                                                                  \
  X(swscale, sws_scale)                                                                                       \
  X(swscale, sws_freeContext)                                                                                 \
  X(avcodec, avcodec_find_encoder_by_name)                                                                    \
  X(avcodec, avcodec_find_encoder)                                                                            \
  X(avcodec, avcodec_alloc_context3)                                                                          \
  X(avcodec, avcodec_open2)                                                                                   \
  X(avcodec, avcodec_parameters_from_context)                                                                 \
  X(avcodec, avcodec_send_frame)                                                                              \
  X(avcodec, avcodec_receive_packet)                                                                          \
  X(avcodec, avcodec_free_context)                                                                            \
  X(avcodec, av_packet_alloc)                                                                                 \
  X(avcodec, av_packet_free)                                                                                  \
  X(avcodec, av_packet_rescale_ts)                                                                            \
  X(avcodec, av_packet_unref)                                                                                 \
  X(avformat, avformat_alloc_output_context2)                                                                 \
  X(avformat, avformat_new_stream)                                                                            \
  X(avformat, avformat_write_header)                                                                          \
  X(avformat, av_interleaved_write_frame)                                                                     \
  X(avformat, av_write_trailer)                                                                               \
  X(avformat, avformat_free_context)                                                                          \
  X(avformat, avio_open)                                                                                      \
  X(avformat, avio_closep)

// The resolved entry points, named as the functions themselves.
struct FfmpegApi {
// Each listed function becomes a pointer member typed from its own header declaration, so every
// call through it is checked against the real signature.
#define LUMO_DECLARE(lib, name) decltype(&::name) name = nullptr;
  LUMO_FFMPEG_FUNCTIONS(LUMO_DECLARE)
#undef LUMO_DECLARE
};

// Opens the four libraries (kept for the life of the process) and resolves every function.
Result<FfmpegApi> load_ffmpeg(const posix::FfmpegLibraryNames& names) {
  // All four stay null until opened, so close_all can run after a failure at any point and closes
  // only what was opened.
  struct Handles {
    void* avutil = nullptr;
    void* swscale = nullptr;
    void* avcodec = nullptr;
    void* avformat = nullptr;
  } h;
  // Closes in the reverse of the opening order below.
  const auto close_all = [&h] {
    for (void* p : {h.avformat, h.avcodec, h.swscale, h.avutil})
      if (p) dlclose(p);
  };
  // Opened from avutil up to avformat; the first one that fails stops the load.
  const std::array<std::pair<void**, const std::string*>, 4> order = {{{&h.avutil, &names.avutil},
                                                                        {&h.swscale, &names.swscale},
                                                                        {&h.avcodec, &names.avcodec},
                                                                        {&h.avformat, &names.avformat}}};
  for (const auto& [handle, name] : order) {
    // Cleared first, so the dlerror below describes only this dlopen.
    dlerror();
    *handle = dlopen(name->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!*handle) {
      // Copied first: closing the others reuses the loader's message buffer.
      const char* text = dlerror();
      // With no loader message, the soname itself is reported.
      const std::string why = text ? text : *name;
      close_all();
      return make_error("FFmpeg indisponível: {}", why);
    }
  }
  // Filled one function at a time; any missing symbol closes all four libraries and fails the
  // whole load.
  FfmpegApi api;
// #name gives the symbol string and names.lib the soname of the library it is looked up in, e.g.
// names.avcodec for avcodec_open2.
#define LUMO_RESOLVE(lib, name)                                                                   \
  api.name = reinterpret_cast<decltype(api.name)>(dlsym(h.lib, #name));                           \
  if (!api.name) {                                                                                \
    close_all();                                                                                  \
    return make_error("FFmpeg indisponível: {} não exporta {}", names.lib, #name);               \
  }
  LUMO_FFMPEG_FUNCTIONS(LUMO_RESOLVE)
#undef LUMO_RESOLVE
  // The libraries' own progress lines would land in the engine's console output.
  api.av_log_set_level(AV_LOG_ERROR);
  // On success the handles are kept nowhere and never closed, so the libraries stay mapped until
  // the process ends.
  return api;
}

// Loaded once, by the first encoder; a failure is kept too, so every block gives the same reason.
const Result<FfmpegApi>& ffmpeg() {
  // A function-local static is initialised once, by the first caller, even when several threads
  // call at the same time; a failed load is not retried.
  static const Result<FfmpegApi> api = load_ffmpeg(posix::ffmpeg_library_names());
  return api;
}

// Yields "<FFmpeg text> (<code>)"; the zeroed buffer keeps the text terminated even if av_strerror
// writes nothing.
std::string av_text(const FfmpegApi& av, int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av.av_strerror(code, buf, sizeof buf);
  return fmt::format("{} ({})", buf, code);
}

// Used in the order open, send_frame for each frame, then finish; the destructor frees whatever
// open had allocated, so a failed open needs no cleanup by the caller.
class FfmpegEncoder final : public VideoEncoder {
 public:
  // Holds a reference to the process-wide API kept by ffmpeg(), which outlives every encoder.
  explicit FfmpegEncoder(const FfmpegApi& av) : av_(av) {}
  ~FfmpegEncoder() override { release(); }

  // Each handle is stored in a member before the next step can fail, so release can undo a partly
  // finished open.
  Status open(const VideoSettings& s, const std::filesystem::path& file) {
    settings_ = s;
    const std::string path = path_utf8(file);
    // libx264 by name first, then whichever encoder is registered for H.264.
    const AVCodec* codec = av_.avcodec_find_encoder_by_name("libx264");
    if (!codec) codec = av_.avcodec_find_encoder(AV_CODEC_ID_H264);
    if (!codec) return Error("nenhum codificador H.264 disponível");
    int rc = av_.avformat_alloc_output_context2(&fmt_, nullptr, "mp4", path.c_str());
    if (rc < 0 || !fmt_) return make_error("MP4: {}", av_text(av_, rc));
    ctx_ = av_.avcodec_alloc_context3(codec);
    if (!ctx_) return Error("H.264: sem memória");
    ctx_->width = int(s.width);
    ctx_->height = int(s.height);
    // Codec time is counted in whole frames: at 30 fps, pts 0, 1, 2 fall at 0, 1/30 and 2/30 s.
    ctx_->time_base = AVRational{1, int(s.fps)};
    ctx_->framerate = AVRational{int(s.fps), 1};
    ctx_->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx_->bit_rate = s.bit_rate;
    // At most ten seconds between keyframes, e.g. 300 frames at 30 fps.
    ctx_->gop_size = int(s.fps) * 10;
    ctx_->sample_aspect_ratio = AVRational{1, 1};
    ctx_->thread_count = 2;
    // The muxer wants the codec headers once, outside the stream; this flag makes the encoder put
    // them in extradata.
    if (fmt_->oformat->flags & AVFMT_GLOBALHEADER) ctx_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* opts = nullptr;
    // preset is an option of libx264 itself; avcodec_open2 leaves in opts the options it did not
    // use, and the dictionary is freed either way.
    av_.av_dict_set(&opts, "preset", "veryfast", 0);
    rc = av_.avcodec_open2(ctx_, codec, &opts);
    av_.av_dict_free(&opts);
    if (rc < 0) return make_error("H.264: {}", av_text(av_, rc));
    // The stream belongs to fmt_ and is freed with it.
    stream_ = av_.avformat_new_stream(fmt_, nullptr);
    if (!stream_) return Error("MP4: sem memória");
    // The muxer may choose its own stream time base in avformat_write_header, which is why drain
    // rescales every packet.
    stream_->time_base = ctx_->time_base;
    stream_->avg_frame_rate = ctx_->framerate;
    stream_->r_frame_rate = ctx_->framerate;
    stream_->sample_aspect_ratio = ctx_->sample_aspect_ratio;
    rc = av_.avcodec_parameters_from_context(stream_->codecpar, ctx_);
    if (rc < 0) return make_error("MP4: {}", av_text(av_, rc));
    // The file is only created here, after every codec and stream setting succeeded.
    rc = av_.avio_open(&fmt_->pb, path.c_str(), AVIO_FLAG_WRITE);
    if (rc < 0) return make_error("{}: {}", path, av_text(av_, rc));
    rc = av_.avformat_write_header(fmt_, nullptr);
    if (rc < 0) return make_error("MP4: {}", av_text(av_, rc));
    frame_ = av_.av_frame_alloc();
    packet_ = av_.av_packet_alloc();
    if (!frame_ || !packet_) return Error("H.264: sem memória");
    frame_->format = ctx_->pix_fmt;
    frame_->width = ctx_->width;
    frame_->height = ctx_->height;
    // Allocates the YUV 4:2:0 planes; 0 lets FFmpeg choose the alignment.
    rc = av_.av_frame_get_buffer(frame_, 0);
    if (rc < 0) return make_error("H.264: {}", av_text(av_, rc));
    // Input and output sizes match, so only the colour conversion from BGRA to YUV 4:2:0 takes
    // place, with the simplest (point) filter.
    sws_ = av_.sws_getContext(ctx_->width, ctx_->height, AV_PIX_FMT_BGRA, ctx_->width, ctx_->height, AV_PIX_FMT_YUV420P,
                          SWS_POINT, nullptr, nullptr, nullptr);
    if (!sws_) return Error("conversão de cores indisponível");
    return ok_status();
  }

  // Expects width × height × 4 bytes of BGRA whose rows run from bottom to top; times must rise
  // strictly once rounded onto the frame grid.
  Status send_frame(const uint8_t* bgra_bottom_up, int64_t ticks_100ns) override {
    if (finished_) return Error("codificador já encerrado");
    // The first frame sent fixes time zero for the whole file.
    if (!first_ticks_) first_ticks_ = ticks_100ns;
    // Frame times are measured from the first frame of the file, on the 1/fps grid.
    const int64_t since = ticks_100ns - *first_ticks_;
    // Rounded to the nearest frame: at 30 fps, 500,000 ticks (0.05 s) gives (15,000,000 +
    // 5,000,000) / 10,000,000 = 2, since 1.5 frames rounds up.
    const int64_t pts = (since * settings_.fps + kTicksPerSecond / 2) / kTicksPerSecond;
    // Two frames on the same grid slot are refused, not merged: at 30 fps a frame 100,000 ticks
    // after the first also gets pts 0 and fails here.
    if (since < 0 || pts <= last_pts_) return make_error("quadro fora de ordem (pts {})", pts);
    // The encoder may still hold the previous picture's buffers; this gives frame_ buffers of its
    // own before they are overwritten.
    int rc = av_.av_frame_make_writable(frame_);
    if (rc < 0) return make_error("H.264: {}", av_text(av_, rc));
    // Bottom-up rows: start at the last row in memory and walk backwards.
    const int stride = int(settings_.width) * 4;
    // Starts at the top image row, the last one in memory: a 4×3 image has stride 16 and starts at
    // byte 32.
    const uint8_t* src[1] = {bgra_bottom_up + size_t(settings_.height - 1) * stride};
    // A negative stride makes sws_scale walk upwards through memory, so the picture comes out
    // upright.
    const int src_stride[1] = {-stride};
    av_.sws_scale(sws_, src, src_stride, 0, int(settings_.height), frame_->data, frame_->linesize);
    frame_->pts = pts;
    rc = av_.avcodec_send_frame(ctx_, frame_);
    if (rc < 0) return make_error("H.264: {}", av_text(av_, rc));
    // Advanced only once the encoder has accepted the frame, so a refused frame does not use up
    // its time slot.
    last_pts_ = pts;
    // Writes whatever packets are ready; the encoder may hold frames back, so there may be none
    // yet.
    return drain();
  }

  // A second call returns success without touching the codec; once finished, send_frame is
  // refused.
  Status finish() override {
    if (finished_) return ok_status();
    finished_ = true;
    // A null frame starts the flush; AVERROR_EOF means a flush was already under way and is
    // accepted.
    int rc = av_.avcodec_send_frame(ctx_, nullptr);
    if (rc < 0 && rc != AVERROR_EOF) return make_error("H.264: {}", av_text(av_, rc));
    // drain keeps writing until the encoder reports EOF, so every buffered frame reaches the file.
    LUMO_TRY_STATUS(drain());
    // The trailer writes what the muxer holds back until the end, for MP4 the index of the
    // samples.
    rc = av_.av_write_trailer(fmt_);
    if (rc < 0) return make_error("MP4: {}", av_text(av_, rc));
    // avio_closep nulls pb, so release closes the file only if finish never got this far.
    rc = av_.avio_closep(&fmt_->pb);
    if (rc < 0) return make_error("MP4: {}", av_text(av_, rc));
    return ok_status();
  }

 private:
  // EAGAIN means the encoder needs more input and EOF that it is fully flushed; both end the loop
  // without an error.
  Status drain() {
    for (;;) {
      int rc = av_.avcodec_receive_packet(ctx_, packet_);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return ok_status();
      if (rc < 0) return make_error("H.264: {}", av_text(av_, rc));
      // Packet times are in frames; with a stream time base of 1/15360, pts 3 at 1/30 fps becomes
      // 1536.
      av_.av_packet_rescale_ts(packet_, ctx_->time_base, stream_->time_base);
      packet_->stream_index = stream_->index;
      // On success the muxer takes over the packet's data; the unref after it leaves packet_ empty
      // for the next receive whether or not the write worked.
      rc = av_.av_interleaved_write_frame(fmt_, packet_);
      av_.av_packet_unref(packet_);
      if (rc < 0) return make_error("MP4: {}", av_text(av_, rc));
    }
  }

  // Each member is checked first, so an encoder that failed partway through open frees only what
  // it allocated.
  void release() {
    if (sws_) av_.sws_freeContext(sws_);
    if (packet_) av_.av_packet_free(&packet_);
    if (frame_) av_.av_frame_free(&frame_);
    if (ctx_) av_.avcodec_free_context(&ctx_);
    if (fmt_) {
      // pb is still open when finish never ran or failed before closing it.
      if (fmt_->pb) av_.avio_closep(&fmt_->pb);
      av_.avformat_free_context(fmt_);
      fmt_ = nullptr;
    }
  }

  const FfmpegApi& av_;
  VideoSettings settings_;
  AVFormatContext* fmt_ = nullptr;
  AVCodecContext* ctx_ = nullptr;
  AVStream* stream_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  SwsContext* sws_ = nullptr;
  // Empty until the first frame, whose time becomes zero.
  std::optional<int64_t> first_ticks_;
  // Starts at -1 so the first frame's pts 0 passes the strictly rising check.
  int64_t last_pts_ = -1;
  bool finished_ = false;
};

}  // namespace

namespace posix {

// AV_STRINGIFY turns each header's major version into text, giving names such as
// libavcodec.so.<major>, the major whose structure layout this file was compiled against.
FfmpegLibraryNames ffmpeg_library_names() {
  return {.avutil = "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR),
          .swscale = "libswscale.so." AV_STRINGIFY(LIBSWSCALE_VERSION_MAJOR),
          .avcodec = "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR),
          .avformat = "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR)};
}

// A load of its own, separate from the cached one; on success its four handles also stay open.
Status check_ffmpeg_libraries(const FfmpegLibraryNames& names) {
  auto api = load_ffmpeg(names);
  if (!api) return api.error();
  return ok_status();
}

Result<std::unique_ptr<VideoEncoder>> create_ffmpeg_video_encoder(const VideoSettings& settings,
                                                                  const std::filesystem::path& file) {
  // Settings are checked before anything is loaded, so an invalid request never maps the
  // libraries.
  if (!settings.valid())
    return Error("configuração de vídeo inválida");
  // Loads FFmpeg on the first call only; a failed load gives the same error to every later call.
  const Result<FfmpegApi>& api = ffmpeg();
  if (!api) return api.error();
  auto enc = std::make_unique<FfmpegEncoder>(*api);
  // If open fails, enc's destructor frees the partial state when enc goes out of scope.
  LUMO_TRY_STATUS(enc->open(settings, file));
  return std::unique_ptr<VideoEncoder>(std::move(enc));
}
}  // namespace posix

}  // namespace lumo::platform
