#include "platform/audio_endpoint.h"

namespace lumo::platform {

Status PacketCaptureStream::read_available(const AudioPacketTaker& take) {
  for (;;) {
    LUMO_TRY(uint32_t next, next_packet_frames());
    if (next == 0) return ok_status();
    LUMO_TRY(AudioPacket packet, read_packet());
    // An empty buffer despite a nonzero size: nothing to take now. Reading on would spin
    // without the caller ever looking at its stop flag.
    if (packet.frames == 0) return release_packet(0);
    Status taken = take(packet);
    Status released = release_packet(packet.frames);
    if (!taken.ok()) return taken;
    if (!released.ok()) return released;
  }
}

}  // namespace lumo::platform
