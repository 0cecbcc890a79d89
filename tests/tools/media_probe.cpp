// Reads back what the engine wrote, with the standard decoders, for the end-to-end tests:
//   lumo-media-probe jpeg FILE   -> {"width":..,"height":..,"quadrants":[[r,g,b] x4]}
//   lumo-media-probe mp4 FILE    -> {"codec":"h264","width":..,"height":..,"fps":..,
//                                    "frames":..,"duration_ms":..,"changes":[i,..]}
//     changes: the frames whose picture differs from the one before (some 16x16 block's mean
//     brightness moved by more than the encoder's noise), so a test can tell motion from a
//     still picture repeated.
// Exit status 1 with a message when the file does not decode.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}
#include <turbojpeg.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

int probe_jpeg(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  tjhandle h = tjInitDecompress();
  int w = 0, ht = 0, sub = 0, cs = 0;
  if (bytes.empty() || tjDecompressHeader3(h, bytes.data(), bytes.size(), &w, &ht, &sub, &cs) != 0) {
    std::fprintf(stderr, "not a JPEG: %s\n", path);
    return 1;
  }
  std::vector<unsigned char> rgb(size_t(w) * ht * 3);
  if (tjDecompress2(h, bytes.data(), bytes.size(), rgb.data(), w, 0, ht, TJPF_RGB, 0) != 0) {
    std::fprintf(stderr, "JPEG does not decode: %s\n", tjGetErrorStr2(h));
    return 1;
  }
  tjDestroy(h);
  // Mean colour of the middle half of each quadrant: top-left, top-right, bottom-left, bottom-right.
  std::string quads;
  for (int q = 0; q < 4; ++q) {
    const int qx = (q % 2) * w / 2, qy = (q / 2) * ht / 2;
    double sum[3] = {0, 0, 0};
    long n = 0;
    for (int y = qy + ht / 8; y < qy + 3 * ht / 8; ++y)
      for (int x = qx + w / 8; x < qx + 3 * w / 8; ++x, ++n)
        for (int c = 0; c < 3; ++c) sum[c] += rgb[(size_t(y) * w + x) * 3 + c];
    if (n == 0) n = 1;
    quads += (q ? "," : "") + std::string("[") + std::to_string(int(sum[0] / n)) + "," + std::to_string(int(sum[1] / n)) +
             "," + std::to_string(int(sum[2] / n)) + "]";
  }
  std::printf("{\"width\":%d,\"height\":%d,\"subsampling\":%d,\"quadrants\":[%s]}\n", w, ht, sub, quads.c_str());
  return 0;
}

int probe_mp4(const char* path) {
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, path, nullptr, nullptr) < 0 || avformat_find_stream_info(fmt, nullptr) < 0) {
    std::fprintf(stderr, "not a readable container: %s\n", path);
    return 1;
  }
  const int s = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (s < 0) {
    std::fprintf(stderr, "no video stream\n");
    return 1;
  }
  AVStream* st = fmt->streams[s];
  // Count and decode every frame, so a damaged stream fails here.
  const AVCodec* dec = avcodec_find_decoder(st->codecpar->codec_id);
  AVCodecContext* ctx = avcodec_alloc_context3(dec);
  avcodec_parameters_to_context(ctx, st->codecpar);
  if (!dec || avcodec_open2(ctx, dec, nullptr) < 0) {
    std::fprintf(stderr, "no decoder\n");
    return 1;
  }
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  long frames = 0;
  std::vector<double> previous, means;
  std::string changes;
  auto block_means = [&](const AVFrame* f) {
    const int bw = f->width / 16, bh = f->height / 16;
    means.assign(size_t(bw) * bh, 0.0);
    for (int y = 0; y < bh * 16; ++y)
      for (int x = 0; x < bw * 16; ++x)
        means[size_t(y / 16) * bw + x / 16] += f->data[0][size_t(y) * f->linesize[0] + x] / 256.0;
  };
  auto receive = [&] {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      block_means(frame);
      bool changed = false;
      for (size_t i = 0; i < means.size() && i < previous.size() && !changed; ++i)
        changed = std::abs(means[i] - previous[i]) > 8.0;
      if (changed) changes += (changes.empty() ? "" : ",") + std::to_string(frames);
      previous.swap(means);
      ++frames;
    }
  };
  while (av_read_frame(fmt, pkt) >= 0) {
    if (pkt->stream_index == s && avcodec_send_packet(ctx, pkt) == 0) receive();
    av_packet_unref(pkt);
  }
  avcodec_send_packet(ctx, nullptr);
  receive();
  const double fps = av_q2d(st->avg_frame_rate);
  const double duration_ms = st->duration > 0 ? double(st->duration) * av_q2d(st->time_base) * 1000.0
                                              : double(fmt->duration) / AV_TIME_BASE * 1000.0;
  std::printf(
      "{\"codec\":\"%s\",\"width\":%d,\"height\":%d,\"fps\":%.3f,\"frames\":%ld,\"duration_ms\":%.0f,"
      "\"changes\":[%s]}\n",
      avcodec_get_name(st->codecpar->codec_id), st->codecpar->width, st->codecpar->height, fps, frames, duration_ms,
      changes.c_str());
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  avformat_close_input(&fmt);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: lumo-media-probe jpeg|mp4 FILE\n");
    return 2;
  }
  const std::string kind = argv[1];
  if (kind == "jpeg") return probe_jpeg(argv[2]);
  if (kind == "mp4") return probe_mp4(argv[2]);
  std::fprintf(stderr, "unknown kind %s\n", argv[1]);
  return 2;
}
