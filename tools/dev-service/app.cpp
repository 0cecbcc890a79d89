/*
 * Turns stored meeting records into the JSON that a browser viewer reads, and serves that viewer
 * as one fixed HTML page. Each record is a head, holding the create and finish JSON bodies, plus
 * rows for audio and video blocks and for frames. meeting_summary_json builds one list entry from
 * per-track counts. meeting_detail_json builds the full timeline: block timings, gaps in the two
 * audio tracks, frame times and download links. Both share common_json and state_of, so the list
 * and the detail page label a meeting the same way, and the page in app_shell reads exactly the
 * field names built here.
 */
#include "app.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

namespace devsvc {
namespace {

// Nominal length of one block, used when a block row has no timing of its own and to place a
// missing block. Block n is assumed to start at (n-1)*30000 ms, so block 3 starts at 60000 ms and
// ends at 90000 ms.
constexpr double kBlockMs = 30000.0;

// Header values arrive as text; a number or a numeric text counts, anything else is `fallback`.
double number_or(const Json& v, double fallback) {
  // Real JSON numbers pass through unchanged, whether stored as integer or floating point.
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    // std::stod throws on text with no number at all (including the empty string) and on values
    // out of range; both end up at the fallback below.
    try {
      size_t used = 0;
      const double d = std::stod(s, &used);
      // The whole text must be consumed, so "12abc" or "12 " falls back rather than reading as 12.
      // Leading whitespace is skipped by stod and counted in `used`, so " 12" is still accepted.
      if (used == s.size()) return d;
    } catch (const std::exception&) {
    }
  }
  // Null, booleans, objects, arrays and unparsable text all land here.
  return fallback;
}

// Prefers "title", then "window_title", and skips either when it is absent or an empty string.
// When neither gives text, a fixed placeholder is shown so the list never has a blank heading.
std::string title_of(const Json& create) {
  if (auto t = lumo::json_string(create, "title"); t && !t->empty()) return *t;
  if (auto t = lumo::json_string(create, "window_title"); t && !t->empty()) return *t;
  return "(sem título)";
}

// A meeting counts as recovered only when finish is an object with a "meta" member whose
// "recovered" flag reads true. A missing flag or any non-boolean value counts as false. The
// contains check runs first so the lookup on the const head only reads a key that exists.
bool recovered(const MeetingHead& head) {
  return head.finish.is_object() && head.finish.contains("meta") &&
         lumo::json_bool(head.finish["meta"], "recovered").value_or(false);
}

// Blocks the finish body says the engine wrote on `track`, or 0.
int64_t finished_count(const MeetingHead& head, const char* track) {
  // No finish body, a finish that is not an object, or one without "chunks" means no announced
  // count, so nothing can be reported as short.
  if (!head.finish.is_object() || !head.finish.contains("chunks")) return 0;
  // A track absent from "chunks" becomes null and so 0. A count sent as numeric text such as "12"
  // is accepted through number_or. The double is truncated toward zero when cast.
  return static_cast<int64_t>(number_or(head.finish["chunks"].value(track, Json(nullptr)), 0));
}

// The checks run in a fixed order. A null finish means the engine is still writing, so the meeting
// reads as recording even if blocks are missing. A detected gap outranks the recovered flag, so a
// recovered meeting with holes shows as incomplete.
const char* state_of(const MeetingHead& head, bool missing) {
  if (head.finish.is_null()) return "recording";
  if (missing) return "incomplete";
  if (recovered(head)) return "recovered";
  return "finished";
}

// Fields that both the list and the detail JSON carry. "app" and "platform" become null when the
// create body lacks them. started_at falls back to the head's created_at when the create body has
// no such string.
Json common_json(const MeetingHead& head) {
  return Json{{"id", head.id},
              {"title", title_of(head.create)},
              {"app", head.create.value("app", Json(nullptr))},
              {"platform", head.create.value("platform", Json(nullptr))},
              {"started_at", lumo::json_string(head.create, "started_at").value_or(head.created_at)},
              {"recovered", recovered(head)}};
}

}  // namespace

// Builds one list entry from counts only, without looking at individual block numbers.
Json meeting_summary_json(const MeetingSummary& s) {
  // Here a track counts as short only when the finish announced more blocks than were stored. For
  // example, a finish with system 10 against 9 stored system blocks gives "incomplete". Without a
  // finish object, missing stays false and the state comes from state_of alone.
  const bool missing = (s.head.finish.is_object() && (finished_count(s.head, "system") > s.blocks_system ||
                                                      finished_count(s.head, "mic") > s.blocks_mic));
  Json out = common_json(s.head);
  // Uses the finish's own duration, or 0 when there is no finish object or the value is not
  // numeric.
  const double finish_ms = s.head.finish.is_object() ? number_or(s.head.finish.value("duration_ms", Json()), 0) : 0;
  // Shows the longer of the stored end and the announced duration. An end of 95000 ms against a
  // finish of 90000 ms gives 95000.
  out["duration_ms"] = std::max(s.end_ms, finish_ms);
  // Per-track block counts; the page turns any nonzero count into a track name in the list row.
  out["tracks"] = Json{{"system", s.blocks_system}, {"mic", s.blocks_mic}, {"video", s.blocks_video}};
  out["frames"] = s.frames;
  out["state"] = state_of(s.head, missing);
  return out;
}

// Builds the full timeline for one meeting. It emits each block with resolved timing and a file
// URL, collects frame times, and computes the meeting end as the latest point any block, frame,
// gap or the finish reaches. It finds and merges gaps in the two audio tracks and lists downloads
// only for content that exists.
Json meeting_detail_json(const MeetingHead& head, const std::vector<BlockRow>& blocks,
                         const std::vector<FrameRow>& frames) {
  // Resolved start and length of one block, kept so a gap in one audio track can borrow the timing
  // of the same block number in the other.
  struct Span {
    double start_ms;
    double duration_ms;
  };
  // Keyed by track, then by block number. The inner map is ordered, so rbegin() gives the highest
  // block number seen for a track.
  std::map<std::string, std::map<uint64_t, Span>> timing;
  // The output always has these three arrays, even when empty. The page indexes them without
  // checking.
  Json tracks = Json{{"system", Json::array()}, {"mic", Json::array()}, {"video", Json::array()}};
  double end_ms = 0;
  for (const BlockRow& b : blocks) {
    // Rows for any other track name are dropped and take no part in timing or gaps.
    if (!tracks.contains(b.track)) continue;
    // Missing or non-numeric timing falls back to the nominal slot. Block 4 with no start_ms
    // starts at 90000 ms and lasts 30000 ms.
    const double start = number_or(b.start_ms, static_cast<double>(b.n - 1) * kBlockMs);
    const double duration = number_or(b.duration_ms, kBlockMs);
    // -1 marks an absent ratio. Any negative result, parsed or fallback, is written as null, and
    // the page draws no speech bar for null.
    const double ratio = number_or(b.speech_ratio, -1);
    timing[b.track][b.n] = Span{start, duration};
    // end_ms tracks the latest block end across all three tracks, so video blocks count toward the
    // meeting length too.
    end_ms = std::max(end_ms, start + duration);
    // Each block is emitted in row order. Its src joins the meeting id, the track and the stored
    // file name under the files route.
    tracks[b.track].push_back(Json{{"n", b.n},
                                   {"start_ms", start},
                                   {"duration_ms", duration},
                                   {"speech_ratio", ratio >= 0 ? Json(ratio) : Json(nullptr)},
                                   {"src", fmt::format("/app/files/{}/{}/{}", head.id, b.track, b.file)}});
  }
  // Frame times keep the row order. The filmstrip's binary search on the page relies on this array
  // being ascending.
  Json frame_times = Json::array();
  for (const FrameRow& f : frames) {
    frame_times.push_back(f.ms);
    // A frame past the last audio block still lengthens the meeting, so the playhead can reach it.
    end_ms = std::max(end_ms, static_cast<double>(f.ms));
  }
  // The announced duration can only lengthen the end, never shorten it.
  if (head.finish.is_object()) end_ms = std::max(end_ms, number_or(head.finish.value("duration_ms", Json()), 0));

  // A block number below the last one known (or below the count the finish announced) that
  // never arrived is a gap; it takes the other track's timing when that one has the block.
  Json gaps = Json::object();
  // Only the two audio tracks are checked, so a hole in video never makes the meeting incomplete.
  bool missing = false;
  for (const char* track : {"system", "mic"}) {
    // The partner track whose timing a gap can borrow.
    const char* other = std::string_view(track) == "system" ? "mic" : "system";
    // The map's operator[] creates an empty entry for a track with no blocks. `own` is then empty
    // and `last` starts at 0.
    const auto& own = timing[track];
    int64_t last = own.empty() ? 0 : static_cast<int64_t>(own.rbegin()->first);
    // The scan limit is the higher of the largest stored block number and the count the finish
    // announced. With system blocks 1, 2 and 4 and a finish announcing 5, blocks 3 and 5 are gaps.
    last = std::max(last, finished_count(head, track));
    Json list = Json::array();
    // Block numbers are taken to start at 1, so anything below the first stored block is also a
    // gap.
    for (int64_t n = 1; n <= last; ++n) {
      if (own.count(static_cast<uint64_t>(n))) continue;
      missing = true;
      const auto& theirs = timing[other];
      const auto found = theirs.find(static_cast<uint64_t>(n));
      // Borrows the partner track's timing for the same block number when it has one. Otherwise it
      // uses the nominal slot: block 3 covers 60000 to 90000 ms.
      Span span = found != theirs.end() ? found->second : Span{static_cast<double>(n - 1) * kBlockMs, kBlockMs};
      // A gap past every stored block, such as one from the announced count, extends the meeting
      // so the gap stays on the timeline.
      end_ms = std::max(end_ms, span.start_ms + span.duration_ms);
      // Gaps that touch or overlap are merged into one entry. Missing blocks 3 and 4 at nominal
      // timing give 60000 to 90000 and 90000 to 120000, which become one gap starting at 60000 ms
      // and lasting 60000 ms.
      if (!list.empty()) {
        Json& prev = list.back();
        const double prev_end = prev["start_ms"].get<double>() + prev["duration_ms"].get<double>();
        // The 1 ms slack absorbs rounding between a block's end and the next block's start. A gap
        // that starts at 120000 ms after one ending at 90000 ms stays separate.
        if (span.start_ms <= prev_end + 1) {
          // Taking the max keeps the previous end when the new span lies wholly inside the
          // previous gap, so a merged gap never shrinks.
          prev["duration_ms"] = std::max(prev_end, span.start_ms + span.duration_ms) - prev["start_ms"].get<double>();
          continue;
        }
      }
      list.push_back(Json{{"start_ms", span.start_ms}, {"duration_ms", span.duration_ms}});
    }
    // Both "system" and "mic" keys are always present, possibly as empty arrays, because the page
    // loops over them unconditionally.
    gaps[track] = std::move(list);
  }

  Json out = common_json(head);
  out["duration_ms"] = end_ms;
  // `missing` comes from the block-number scan above. The detail page can therefore show
  // incomplete for a hole inside a track, even where the count comparison in the summary finds
  // nothing short.
  out["state"] = state_of(head, missing);
  out["tracks"] = std::move(tracks);
  out["gaps"] = std::move(gaps);
  out["frames"] = std::move(frame_times);
  // The page appends the frame time in ms, zero-padded to 8 digits, plus ".jpg". Frame 5000 is
  // read from frame_base followed by "00005000.jpg".
  out["frame_base"] = fmt::format("/app/files/{}/frames/", head.id);
  Json downloads = Json::object();
  // A download link appears only for a track with at least one emitted block. The page shows one
  // button per key present.
  for (const char* track : {"system", "mic", "video"})
    if (!out["tracks"][track].empty()) downloads[track] = fmt::format("/app/download/{}/{}", head.id, track);
  // A frames archive link appears only when at least one frame row exists.
  if (!frames.empty()) downloads["frames"] = fmt::format("/app/download/{}/frames", head.id);
  out["downloads"] = std::move(downloads);
  return out;
}

// Hands back the viewer page. The function-local static is built once on first call, and later
// calls return a reference to the same string, valid for the rest of the program.
const std::string& app_shell() {
  // Routing is by URL hash: an empty hash shows the list, any other hash is decoded as a meeting
  // id. The previous view's destroy runs first, stopping its timers and listeners. The list
  // fetches pages of 50 by offset and limit. It reloads every 5 s while any shown meeting is
  // recording, and also every 5 s after a failed fetch. A reset reload asks for at least as many
  // rows as are already shown, so paging is kept.
  static const std::string page = R"HTML(<!doctype html>
<html lang="pt-BR"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Reuniões · Brivan Lumo</title>
<style>
*{box-sizing:border-box}
[hidden]{display:none!important}
body{font-family:system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;margin:0;background:#f6f7f9;color:#15171a;font-size:16px}
header.bar{background:#fff;border-bottom:1px solid #dde1e6;padding:.6rem 1rem}
header.bar a{color:#15171a;text-decoration:none;font-weight:600}
main{max-width:1200px;margin:0 auto;padding:1rem}
h1{font-size:1.5rem;margin:.3rem 0 .6rem;overflow-wrap:anywhere}
ul.meetings{list-style:none;margin:0;padding:0}
article.meeting{background:#fff;border:1px solid #dde1e6;border-radius:8px;margin:.5rem 0}
article.meeting a{display:block;padding:.8rem 1rem;color:inherit;text-decoration:none}
article.meeting a:hover,article.meeting a:focus{background:#eef3fd}
h2.title{font-size:1.15rem;margin:0 0 .25rem;overflow-wrap:anywhere}
.info{margin:0;color:#4a525c;font-size:.95rem}
.state{display:inline-block;padding:.05rem .5rem;border-radius:1rem;font-size:.85rem;background:#e4e7eb}
.state-recording{background:#fde3e3;color:#9b1111}.state-finished{background:#dff3e4;color:#17602b}
.state-recovered{background:#fff0d6;color:#7a4b00}.state-incomplete{background:#fff0d6;color:#7a4b00}
button,.button{font:inherit;min-height:44px;min-width:44px;padding:.45rem .9rem;border:1px solid #b8c0ca;border-radius:6px;background:#fff;color:#15171a;cursor:pointer;text-decoration:none;display:inline-flex;align-items:center;justify-content:center}
button[aria-pressed="true"]{background:#1558d6;color:#fff;border-color:#1558d6}
#more{margin:1rem 0;width:100%}
.notice{background:#fff0d6;border:1px solid #f0d49a;border-radius:6px;padding:.5rem .8rem;margin:.5rem 0}
.notice.live{background:#fde3e3;border-color:#f3b5b5}
.controls{display:flex;flex-wrap:wrap;align-items:center;gap:.6rem;background:#fff;border:1px solid #dde1e6;border-radius:8px;padding:.6rem;margin:.6rem 0;position:sticky;top:0;z-index:5}
#play{width:56px;font-size:1.2rem;background:#1558d6;color:#fff;border-color:#1558d6}
.clock{font-variant-numeric:tabular-nums;white-space:nowrap}
#scrub{flex:1 1 100%;min-width:0;height:32px;margin:0}
.timeline{position:relative;background:#fff;border:1px solid #dde1e6;border-radius:8px;padding:.4rem 0;cursor:pointer;overflow:hidden}
.track-head{display:flex;flex-wrap:wrap;align-items:center;gap:.4rem;padding:.3rem .6rem;cursor:default}
.track-head .name{font-weight:600;margin-right:auto}
.lane{position:relative;height:64px;margin:0 .6rem;background:#f0f2f5;border-radius:4px;overflow:hidden}
.lane canvas{position:absolute;left:0;top:0;width:100%;height:100%}
.speech{position:absolute;bottom:0;height:6px;background:#1e9e55}
.gap{position:absolute;top:0;bottom:0;background:repeating-linear-gradient(45deg,#e8e8e8,#e8e8e8 6px,#d4d4d4 6px,#d4d4d4 12px);border-left:1px solid #b00;border-right:1px solid #b00}
.gap span{position:absolute;left:2px;top:2px;font-size:.75rem;color:#8a0000;white-space:nowrap;background:rgba(255,255,255,.85);padding:0 .2rem;border-radius:3px}
.filmstrip{position:relative;margin:.4rem .6rem 0;background:#f0f2f5;border-radius:4px}
.filmstrip img.thumb{position:absolute;top:4px;border:1px solid #9aa3ad;border-radius:3px;background:#ccd;object-fit:cover;cursor:pointer}
.playhead{position:absolute;top:0;bottom:0;width:2px;background:#d11;pointer-events:none;z-index:3}
ul.gaps-list{margin:.5rem 0;padding-left:1.2rem;color:#8a0000}
figure#large{margin:.8rem 0;background:#fff;border:1px solid #dde1e6;border-radius:8px;padding:.5rem}
figure#large img{display:block;max-width:100%;max-height:70vh;margin:auto}
figure#large figcaption{text-align:center;color:#4a525c;font-size:.9rem}
video#video{display:block;max-width:100%;max-height:40vh;background:#000;border-radius:8px;margin:.6rem auto}
.downloads{display:flex;flex-wrap:wrap;gap:.5rem;margin:.8rem 0}
.erro{color:#a00}
.help{color:#4a525c;font-size:.85rem}
@media (max-width:600px){main{padding:.6rem}h1{font-size:1.25rem}.lane{height:52px}}
</style></head>
<body><header class="bar"><a href="#" id="home">Brivan Lumo · Reuniões</a></header>
<main id="view"></main>
<script>
'use strict';
(function () {
const view = document.getElementById('view');
const TRACK_NAMES = {system: 'Áudio da reunião', mic: 'Microfone', video: 'Vídeo'};
const GAP_NAMES = {system: 'do áudio da reunião', mic: 'do microfone'};
const STATE_NAMES = {recording: 'gravando', finished: 'finalizada', recovered: 'recuperada', incomplete: 'incompleta'};
const AUDIO = ['system', 'mic'];
const STEP_MS = 5000;

function el(tag, attrs, text) {
  const e = document.createElement(tag);
  for (const k in attrs || {}) e.setAttribute(k, attrs[k]);
  if (text !== undefined) e.textContent = text;
  return e;
}
function clock(ms) {
  const s = Math.max(0, Math.floor(ms / 1000)), h = Math.floor(s / 3600), m = Math.floor(s / 60) % 60, x = s % 60;
  const two = n => String(n).padStart(2, '0');
  return h ? h + ':' + two(m) + ':' + two(x) : m + ':' + two(x);
}
function localTime(iso) {
  const d = new Date(iso);
  return isNaN(d) ? '—' : d.toLocaleString('pt-BR', {dateStyle: 'medium', timeStyle: 'short'});
}
async function getJson(url) {
  const r = await fetch(url, {credentials: 'same-origin', cache: 'no-store'});
  if (!r.ok) throw new Error('HTTP ' + r.status);
  return r.json();
}
function tracksText(t) {
  const names = [];
  if (t.system) names.push('áudio da reunião');
  if (t.mic) names.push('microfone');
  if (t.video) names.push('vídeo');
  return names.length ? names.join(', ') : 'sem áudio';
}

let current = null;
function route() {
  if (current) current.destroy();
  const id = decodeURIComponent(location.hash.slice(1));
  current = id ? meetingPage(id) : listPage();
}
window.addEventListener('hashchange', route);

function listPage() {
  document.title = 'Reuniões · Brivan Lumo';
  view.innerHTML = '<section id="list"><h1>Reuniões</h1><p id="empty" hidden>Nenhuma reunião recebida ainda.</p>' +
    '<ul class="meetings"></ul><button id="more" hidden>Mostrar mais reuniões</button><p id="error" class="erro" hidden></p></section>';
  const ul = view.querySelector('.meetings'), more = view.querySelector('#more'), error = view.querySelector('#error');
  const PAGE = 50;
  let shown = 0, timer = 0, alive = true;
  async function load(reset) {
    try {
      const offset = reset ? 0 : shown, limit = reset ? Math.max(PAGE, shown) : PAGE;
      const data = await getJson('/app/api/meetings?offset=' + offset + '&limit=' + limit);
      if (!alive) return;
      if (reset) ul.textContent = '';
      for (const m of data.meetings) ul.appendChild(row(m));
      shown = offset + data.meetings.length;
      more.hidden = shown >= data.total;
      view.querySelector('#empty').hidden = data.total > 0;
      error.hidden = true;
      if (!window.lumoListReady) window.lumoListReady = performance.now();
      clearTimeout(timer);
      // A meeting being recorded changes as its blocks arrive.
      if (data.meetings.some(m => m.state === 'recording')) timer = setTimeout(() => load(true), 5000);
    } catch (e) {
      if (!alive) return;
      error.textContent = 'Não consegui carregar as reuniões (' + e.message + '). Tentando de novo…';
      error.hidden = false;
      clearTimeout(timer);
      timer = setTimeout(() => load(reset), 5000);
    }
  }
  more.addEventListener('click', () => load(false));
  load(true);
  return {destroy() { alive = false; clearTimeout(timer); }};
}

function row(m) {
  const li = el('li'), art = el('article', {class: 'meeting', id: m.id}), a = el('a', {href: '#' + encodeURIComponent(m.id)});
  a.appendChild(el('h2', {class: 'title'}, m.title));
  const info = el('p', {class: 'info'});
  const when = el('time', {datetime: m.started_at}, localTime(m.started_at));
  info.append(when, ' · ' + clock(m.duration_ms) + ' · ' + tracksText(m.tracks) + ' · ');
  info.appendChild(el('span', {class: 'state state-' + m.state}, STATE_NAMES[m.state] || m.state));
  a.appendChild(info);
  art.appendChild(a);
  li.appendChild(art);
  return li;
}

// One clock for the whole meeting: every audio block is decoded and scheduled on one
// AudioContext, each track through its own gain (mute, solo). Only the blocks near the
// playhead are fetched and kept.
class Player {
  constructor() {
    this.ctx = null;
    this.playing = false;
    this.offsetMs = 0;
    this.startCtx = 0;
    this.durationMs = 0;
    this.generation = 0;
    this.blocks = {system: [], mic: []};
    this.gains = {};
    this.flags = {system: {muted: false, solo: false}, mic: {muted: false, solo: false}};
    this.sources = [];
    this.scheduled = new Set();
    this.cache = new Map();
    this.timer = 0;
    this.onchange = () => {};
  }
  setData(data) {
    for (const t of AUDIO) this.blocks[t] = data.tracks[t];
    this.durationMs = data.duration_ms;
  }
  ensureContext() {
    if (this.ctx) return;
    this.ctx = new AudioContext();
    for (const t of AUDIO) {
      this.gains[t] = this.ctx.createGain();
      this.gains[t].connect(this.ctx.destination);
    }
    this.applyGains();
  }
  time() {
    if (!this.playing) return this.offsetMs;
    return Math.max(0, Math.min(this.durationMs, this.offsetMs + (this.ctx.currentTime - this.startCtx) * 1000));
  }
  play() {
    if (this.playing || this.durationMs <= 0) return;
    if (this.offsetMs >= this.durationMs) this.offsetMs = 0;
    this.ensureContext();
    this.ctx.resume();
    this.generation++;
    this.scheduled.clear();
    this.startCtx = this.ctx.currentTime + 0.05;
    this.playing = true;
    this.pump();
    this.timer = setInterval(() => this.pump(), 250);
    this.onchange();
  }
  pause() {
    if (!this.playing) return;
    this.offsetMs = this.time();
    this.playing = false;
    this.generation++;
    clearInterval(this.timer);
    for (const s of this.sources) { try { s.node.stop(); } catch (e) {} }
    this.sources = [];
    this.onchange();
  }
  toggle() { this.playing ? this.pause() : this.play(); }
  seek(ms) {
    const was = this.playing;
    if (was) this.pause();
    this.offsetMs = Math.max(0, Math.min(this.durationMs, ms));
    if (was) this.play(); else this.onchange();
  }
  load(src) {
    if (!this.cache.has(src)) {
      const p = fetch(src).then(r => { if (!r.ok) throw new Error('HTTP ' + r.status); return r.arrayBuffer(); })
        .then(b => this.ctx.decodeAudioData(b));
      p.catch(() => this.cache.delete(src));
      this.cache.set(src, p);
    }
    return this.cache.get(src);
  }
  pump() {
    if (!this.playing) return;
    const now = this.time();
    if (now >= this.durationMs) { this.pause(); this.offsetMs = this.durationMs; this.onchange(); return; }
    const horizon = now + 10000, generation = this.generation, keep = new Set();
    for (const t of AUDIO) {
      for (const b of this.blocks[t]) {
        if (b.start_ms + b.duration_ms <= now || b.start_ms >= horizon) continue;
        keep.add(b.src);
        const key = t + ':' + b.n;
        if (this.scheduled.has(key)) continue;
        this.scheduled.add(key);
        this.load(b.src).then(buffer => {
          if (generation !== this.generation) return;
          let when = this.startCtx + (b.start_ms - this.offsetMs) / 1000, offset = 0;
          if (when < this.ctx.currentTime) { offset = this.ctx.currentTime - when; when = this.ctx.currentTime; }
          if (offset >= buffer.duration) return;
          const node = this.ctx.createBufferSource();
          node.buffer = buffer;
          node.connect(this.gains[t]);
          node.start(when, offset);
          const entry = {track: t, n: b.n, node: node, start_ms: b.start_ms};
          this.sources.push(entry);
          node.onended = () => { this.sources = this.sources.filter(s => s !== entry); };
        }).catch(() => {});
      }
    }
    for (const src of Array.from(this.cache.keys())) if (!keep.has(src)) this.cache.delete(src);
  }
  setFlag(track, flag, on) { this.flags[track][flag] = on; this.applyGains(); this.onchange(); }
  audible(track) {
    const solo = AUDIO.some(t => this.flags[t].solo);
    return !this.flags[track].muted && (!solo || this.flags[track].solo);
  }
  applyGains() { for (const t of AUDIO) if (this.gains[t]) this.gains[t].gain.value = this.audible(t) ? 1 : 0; }
  state() {
    return {playing: this.playing, time_ms: this.time(), context: this.ctx ? this.ctx.state : 'none',
            sources: this.sources.map(s => ({track: s.track, n: s.n})),
            gains: Object.fromEntries(AUDIO.map(t => [t, this.gains[t] ? this.gains[t].gain.value : null]))};
  }
  destroy() { this.pause(); if (this.ctx) this.ctx.close(); }
}

function meetingPage(id) {
  view.innerHTML = '<article class="meeting-page" id="page"><p><a href="#" class="back">← Todas as reuniões</a></p>' +
    '<h1 class="title">Carregando…</h1><p class="info"></p><div class="notices"></div>' +
    '<div class="controls"><button id="play" aria-label="Reproduzir" title="Reproduzir ou pausar (Espaço)">▶</button>' +
    '<span class="clock"><span id="time">0:00</span> / <span id="duration">0:00</span></span>' +
    '<input id="scrub" type="range" min="0" max="0" step="100" value="0" aria-label="Posição na reunião"></div>' +
    '<p class="help">Espaço reproduz ou pausa; ← → voltam ou avançam 5 s; clique na linha do tempo ou num quadro para ir até ele.</p>' +
    '<video id="video" muted playsinline hidden></video>' +
    '<div class="timeline" id="timeline"><div class="playhead" id="playhead"></div><div class="lanes"></div>' +
    '<div class="filmstrip" id="filmstrip" hidden></div></div><ul class="gaps-list"></ul>' +
    '<figure id="large" hidden><img alt=""><figcaption></figcaption></figure>' +
    '<div class="downloads"></div><p id="error" class="erro" hidden></p></article>';
  const q = s => view.querySelector(s);
  const player = new Player();
  window.lumoPlayer = player;
  let data = null, timer = 0, alive = true, dragging = false, peaks = {}, raf = 0, videoBlock = null;
  const playBtn = q('#play'), scrub = q('#scrub'), timeline = q('#timeline'), playhead = q('#playhead');

  function frac(ms) { return data && data.duration_ms > 0 ? Math.min(1, ms / data.duration_ms) : 0; }
  function tick() {
    const t = player.time();
    q('#time').textContent = clock(t);
    if (!dragging) scrub.value = String(Math.round(t));
    const lanes = q('.lanes');
    const left = lanes.firstElementChild ? lanes.firstElementChild.querySelector('.lane').offsetLeft : 10;
    const width = lanes.firstElementChild ? lanes.firstElementChild.querySelector('.lane').clientWidth : timeline.clientWidth - 20;
    playhead.style.left = (left + frac(t) * width) + 'px';
    syncVideo(t);
    playBtn.textContent = player.playing ? '❚❚' : '▶';
    playBtn.setAttribute('aria-label', player.playing ? 'Pausar' : 'Reproduzir');
    if (player.playing) raf = requestAnimationFrame(tick);
  }
  player.onchange = () => { cancelAnimationFrame(raf); tick(); };

  function syncVideo(t) {
    const video = q('#video');
    if (!data || !data.tracks.video.length) return;
    const b = data.tracks.video.find(v => t >= v.start_ms && t < v.start_ms + v.duration_ms);
    video.hidden = false;
    if (!b) { video.pause(); return; }
    const at = (t - b.start_ms) / 1000;
    if (videoBlock !== b.src) { videoBlock = b.src; video.src = b.src; video.currentTime = at; }
    else if (Math.abs(video.currentTime - at) > 0.4 && video.readyState > 0) video.currentTime = at;
    if (player.playing && video.paused) video.play().catch(() => {});
    if (!player.playing && !video.paused) video.pause();
  }

  function seekFromEvent(e) {
    const lane = q('.lane');
    if (!lane || !data) return;
    const r = lane.getBoundingClientRect();
    player.seek(Math.max(0, Math.min(1, (e.clientX - r.left) / r.width)) * data.duration_ms);
  }
  timeline.addEventListener('click', e => {
    if (e.target.closest('button,a,.track-head')) return;
    const thumb = e.target.closest('img.thumb');
    if (thumb) { showLarge(Number(thumb.dataset.ms)); player.seek(Number(thumb.dataset.ms)); return; }
    seekFromEvent(e);
  });
  scrub.addEventListener('input', () => { dragging = true; q('#time').textContent = clock(Number(scrub.value)); });
  scrub.addEventListener('change', () => { dragging = false; player.seek(Number(scrub.value)); });
  playBtn.addEventListener('click', () => player.toggle());
  function onKey(e) {
    if (e.altKey || e.ctrlKey || e.metaKey) return;
    if (e.code === 'Space' || e.key === ' ') { e.preventDefault(); player.toggle(); }
    else if (e.key === 'ArrowRight') { e.preventDefault(); player.seek(player.time() + STEP_MS); }
    else if (e.key === 'ArrowLeft') { e.preventDefault(); player.seek(player.time() - STEP_MS); }
  }
  window.addEventListener('keydown', onKey);

  function showLarge(ms) {
    const fig = q('#large');
    fig.hidden = false;
    fig.querySelector('img').src = data.frame_base + String(ms).padStart(8, '0') + '.jpg';
    fig.querySelector('img').alt = 'Quadro em ' + clock(ms);
    fig.querySelector('figcaption').textContent = 'Quadro em ' + clock(ms);
  }

  function renderLanes() {
    const lanes = q('.lanes');
    lanes.textContent = '';
    for (const t of AUDIO) {
      if (!data.tracks[t].length && !data.gaps[t].length) continue;
      const box = el('div', {class: 'track', 'data-track': t});
      const head = el('div', {class: 'track-head'});
      head.appendChild(el('span', {class: 'name'}, TRACK_NAMES[t]));
      for (const [flag, label] of [['muted', 'Mudo'], ['solo', 'Solo']]) {
        const b = el('button', {class: flag === 'muted' ? 'mute' : 'solo', 'aria-pressed': String(player.flags[t][flag]),
                                title: (flag === 'muted' ? 'Silenciar ' : 'Ouvir só ') + TRACK_NAMES[t].toLowerCase()}, label);
        b.addEventListener('click', () => { player.setFlag(t, flag, !player.flags[t][flag]); b.setAttribute('aria-pressed', String(player.flags[t][flag])); });
        head.appendChild(b);
      }
      box.appendChild(head);
      const lane = el('div', {class: 'lane', 'data-track': t});
      lane.appendChild(el('canvas', {class: 'wave'}));
      for (const b of data.tracks[t]) {
        if (b.speech_ratio === null || b.speech_ratio <= 0) continue;
        const s = el('div', {class: 'speech', title: 'fala ' + Math.round(100 * b.speech_ratio) + '%'});
        s.style.left = 100 * frac(b.start_ms) + '%';
        s.style.width = 100 * (frac(b.start_ms + b.duration_ms) - frac(b.start_ms)) + '%';
        s.style.opacity = String(0.25 + 0.75 * Math.min(1, b.speech_ratio));
        lane.appendChild(s);
      }
      for (const g of data.gaps[t]) {
        const label = 'faltam ' + clock(g.duration_ms) + ' ' + GAP_NAMES[t];
        const d = el('div', {class: 'gap', title: label + ' a partir de ' + clock(g.start_ms)});
        d.style.left = 100 * frac(g.start_ms) + '%';
        d.style.width = 100 * (frac(g.start_ms + g.duration_ms) - frac(g.start_ms)) + '%';
        d.appendChild(el('span', {class: 'gap-label'}, label));
        lane.appendChild(d);
      }
      box.appendChild(lane);
      lanes.appendChild(box);
    }
    const list = q('.gaps-list');
    list.textContent = '';
    for (const t of AUDIO)
      for (const g of data.gaps[t])
        list.appendChild(el('li', {}, 'Faltam ' + clock(g.duration_ms) + ' ' + GAP_NAMES[t] + ' a partir de ' + clock(g.start_ms) + '.'));
    drawWaves();
  }

  function drawWaves() {
    for (const t of AUDIO) {
      const lane = view.querySelector('.lane[data-track=' + t + ']');
      const p = peaks[t];
      if (!lane || !p) continue;
      const canvas = lane.querySelector('canvas'), ratio = window.devicePixelRatio || 1;
      canvas.width = Math.max(1, Math.round(lane.clientWidth * ratio));
      canvas.height = Math.max(1, Math.round(lane.clientHeight * ratio));
      const g = canvas.getContext('2d'), w = canvas.width, h = canvas.height;
      g.clearRect(0, 0, w, h);
      g.fillStyle = t === 'mic' ? '#7a3fb8' : '#1558d6';
      for (const b of p.blocks) {
        for (let i = 0; i < b.peaks.length; i++) {
          const x = frac(b.start_ms + i * p.bin_ms) * w, x2 = frac(b.start_ms + (i + 1) * p.bin_ms) * w;
          const a = b.peaks[i] / 255 * (h - 8) / 2;
          g.fillRect(x, h / 2 - 4 - a, Math.max(1, x2 - x), Math.max(1, 2 * a));
        }
      }
    }
  }

  // As many thumbnails as fit side by side, each the frame nearest its slot's middle.
  function renderFilmstrip() {
    const strip = q('#filmstrip');
    strip.textContent = '';
    strip.hidden = !data.frames.length;
    if (!data.frames.length) return;
    const width = strip.clientWidth, thumbW = width < 500 ? 56 : 96, thumbH = Math.round(thumbW * 9 / 16), gap = 4;
    strip.style.height = (thumbH + 10) + 'px';
    const slots = Math.max(1, Math.floor(width / (thumbW + gap))), slotW = width / slots, frames = data.frames;
    let last = -1;
    for (let i = 0; i < slots; i++) {
      const target = (i + 0.5) / slots * data.duration_ms;
      let lo = 0, hi = frames.length - 1;
      while (lo < hi) { const mid = (lo + hi) >> 1; if (frames[mid] < target) lo = mid + 1; else hi = mid; }
      if (lo > 0 && Math.abs(frames[lo - 1] - target) <= Math.abs(frames[lo] - target)) lo--;
      if (lo === last) continue;
      last = lo;
      const ms = frames[lo];
      const img = el('img', {class: 'thumb', loading: 'lazy', decoding: 'async', 'data-ms': String(ms),
                             alt: 'Quadro em ' + clock(ms), title: 'Quadro em ' + clock(ms),
                             src: data.frame_base + String(ms).padStart(8, '0') + '.jpg'});
      img.style.left = (i * slotW + (slotW - thumbW) / 2) + 'px';
      img.style.width = thumbW + 'px';
      img.style.height = thumbH + 'px';
      strip.appendChild(img);
    }
  }

  function render() {
    document.title = data.title + ' · Brivan Lumo';
    q('.title').textContent = data.title;
    const info = q('.info');
    info.textContent = '';
    info.append(el('time', {datetime: data.started_at}, localTime(data.started_at)),
                ' · ' + (data.app || 'app desconhecido') + ' · ' + clock(data.duration_ms) + ' · ');
    info.appendChild(el('span', {class: 'state state-' + data.state}, STATE_NAMES[data.state] || data.state));
    const notices = q('.notices');
    notices.textContent = '';
    if (data.state === 'recording') notices.appendChild(el('p', {class: 'notice live'}, 'Gravando: esta página se atualiza quando chegam novos blocos.'));
    if (data.recovered) notices.appendChild(el('p', {class: 'notice recovered'}, 'Reunião recuperada de uma gravação interrompida.'));
    if (data.state === 'incomplete') notices.appendChild(el('p', {class: 'notice incomplete'}, 'Reunião incompleta: faltam partes do áudio (marcadas na linha do tempo).'));
    player.setData(data);
    q('#duration').textContent = clock(data.duration_ms);
    scrub.max = String(Math.round(data.duration_ms));
    renderLanes();
    renderFilmstrip();
    const dl = q('.downloads');
    dl.textContent = '';
    const names = {system: 'Baixar áudio da reunião', mic: 'Baixar microfone', video: 'Baixar vídeo', frames: 'Baixar quadros (.zip)'};
    for (const k of ['system', 'mic', 'video', 'frames'])
      if (data.downloads[k]) dl.appendChild(el('a', {class: 'button download', href: data.downloads[k], download: '', 'data-kind': k}, names[k]));
    tick();
  }

  async function refresh() {
    try {
      data = await getJson('/app/api/meetings/' + encodeURIComponent(id));
      if (!alive) return;
      q('#error').hidden = true;
      render();
      // When the page first answers to its controls (read by the benchmark).
      if (!window.lumoReady) window.lumoReady = performance.now();
      for (const t of AUDIO) {
        if (!data.tracks[t].length) continue;
        getJson('/app/api/meetings/' + encodeURIComponent(id) + '/peaks/' + t)
          .then(p => { if (alive) { peaks[t] = p; drawWaves(); } }).catch(() => {});
      }
      clearTimeout(timer);
      if (data.state === 'recording') timer = setTimeout(refresh, 5000);
    } catch (e) {
      if (!alive) return;
      q('.title').textContent = e.message === 'HTTP 404' ? 'Reunião não encontrada' : 'Não consegui carregar a reunião';
      q('#error').textContent = e.message === 'HTTP 404' ? 'Volte à lista e escolha outra.' : e.message + '. Tentando de novo…';
      q('#error').hidden = false;
      clearTimeout(timer);
      if (e.message !== 'HTTP 404') timer = setTimeout(refresh, 5000);
    }
  }
  let resizeTimer = 0;
  function onResize() {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(() => { if (data) { renderFilmstrip(); drawWaves(); tick(); } }, 100);
  }
  window.addEventListener('resize', onResize);
  refresh();
  return {destroy() {
    alive = false; clearTimeout(timer); cancelAnimationFrame(raf);
    window.removeEventListener('keydown', onKey); window.removeEventListener('resize', onResize);
    player.destroy();
  }};
}

route();
})();
</script></body></html>
)HTML";
  // Every call returns this same stored page; nothing in it depends on the request.
  return page;
}

}  // namespace devsvc
