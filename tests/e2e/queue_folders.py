"""Builds meeting folders of the upload queue the way the recorder leaves them, for the
flush and uploader end-to-end tests."""
import json
import os
import time


def pretty(value):
    return json.dumps(value, indent=2, sort_keys=True, ensure_ascii=False)


def record(client_id, meeting_id=None, ended=True, chunks=None, meta=None, frames=0):
    r = {
        "base_url": "http://127.0.0.1",
        "chunks": chunks if chunks is not None else {"mic": 0, "system": 0},
        "client_meeting_id": client_id,
        "codec": "opus",
        "create": {"app": "teams", "client_meeting_id": client_id, "platform": "teams-app", "source": "auto",
                   "started_at": "2026-12-16T07:00:00.000Z", "title": f"Reunião {client_id}", "tracks": ["system", "mic"],
                   "window_title": None},
        "duration_ms": None,
        "ended_at": None,
        "frames": frames,
        "meeting_id": meeting_id,
        "meta": meta,
        "started_at": "2026-12-16T07:00:00.000Z",
        "url": None,
    }
    if ended:
        r["ended_at"] = "2026-12-16T07:30:00.000Z"
        r["duration_ms"] = 1800000
        r["meta"] = meta if meta is not None else {"tool": "lumo-cap"}
    return r


class MeetingFolder:
    def __init__(self, queue, name, rec):
        self.path = os.path.join(queue, name)
        for sub in ("system", "mic", "frames", "video"):
            os.makedirs(os.path.join(self.path, sub), exist_ok=True)
        self.write_record(rec)

    def join(self, *parts):
        return os.path.join(self.path, *parts)

    def write_record(self, rec):
        with open(self.join("meeting.json"), "w", encoding="utf-8") as f:
            f.write(pretty(rec))

    def read_record(self):
        with open(self.join("meeting.json"), encoding="utf-8") as f:
            return json.load(f)

    def set_age(self, seconds):
        t = time.time() - seconds
        os.utime(self.join("meeting.json"), (t, t))

    def block(self, track, n, ext="ogg", speech_ratio=0.42):
        """A block with its side file; returns the data bytes."""
        data = f"{track}-{n}-".encode() * 50
        side = {"content_type": "audio/wav" if ext == "wav" else "audio/ogg; codecs=opus", "duration_ms": 30000,
                "seq": n, "speech_ratio": speech_ratio, "start_ms": (n - 1) * 30000, "track": track}
        if track == "video":
            side = {"content_type": "video/mp4", "duration_ms": 30000, "start_ms": (n - 1) * 30000}
        with open(self.join(track, f"{n:06}.json"), "w") as f:
            f.write(json.dumps(side, separators=(",", ":"), sort_keys=True))
        with open(self.join(track, f"{n:06}.{ext}"), "wb") as f:
            f.write(data)
        return data

    def frame(self, ms, w=1280, h=720, changed=0.25):
        data = b"\xff\xd8" + f"frame-{ms}".encode() * 20 + b"\xff\xd9"
        with open(self.join("frames", f"{ms:08}.json"), "w") as f:
            f.write(json.dumps({"changed": changed, "h": h, "w": w}, separators=(",", ":")))
        with open(self.join("frames", f"{ms:08}.jpg"), "wb") as f:
            f.write(data)
        return data


def api_lines(requests):
    """'METHOD path' of every meeting request in the dev service's log, oldest first."""
    return [f"{r['method']} {r['path']}" for r in requests if r["path"].startswith("/api/meetings")]
