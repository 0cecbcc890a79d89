// The meeting page of the native end-to-end tests. It plays the meeting's speech through
// WebAudio in a loop, paints one solid colour of the palette at a time and holds the
// microphone; with "tile" set, a white tile like a speaker's video moves across its top half
// ten times a second. The test steers it through GET /state ({"sound": n, "mic": n,
// "palette": [...], "colour_ms": n, "tile": bool}: a new number restarts that part, 0 stops
// it) and reads back what it did through POST /report (with the wall-clock time of each colour
// change); both are served by the fixture next to this file.
"use strict";

const stage = document.getElementById("stage");
const tile = document.getElementById("tile");
const speechBytes = fetch("speech.wav", { cache: "no-store" }).then((r) => r.arrayBuffer());
const errors = [];

let palette = null;
let colourMs = 5000;
let colourIndex = -1;
const colourChanges = [];  // [Date.now(), index], the last few
let tileOn = false;
let tileStep = 0;
const paintStart = performance.now();

const sound = { generation: 0, context: null };
const mic = { generation: 0, track: null };

function paint() {
  if (!palette) return;
  const index = Math.floor((performance.now() - paintStart) / colourMs) % palette.length;
  if (index === colourIndex) return;
  colourIndex = index;
  colourChanges.push([Date.now(), index]);
  if (colourChanges.length > 40) colourChanges.shift();
  stage.style.background = `rgb(${palette[index].join(",")})`;
}

function moveTile() {
  tile.style.display = tileOn ? "block" : "none";
  if (!tileOn) return;
  tileStep = (tileStep + 1) % 40;
  const x = tileStep < 20 ? tileStep : 40 - tileStep;  // there and back, 4 s each way
  tile.style.left = `${x * 4}%`;
}

// Each generation is a fresh AudioContext. The browser keeps a closed context's output open
// for a while and hands it to the next context asking for the same buffer size, so
// generations alternate their latency: each one is a new stream for the sound server.
async function setSound(generation) {
  const old = sound.context;
  sound.context = null;
  sound.generation = generation;
  if (old) await old.close().catch((e) => errors.push(String(e)));
  if (generation === 0) return;
  const context = new AudioContext({ latencyHint: generation % 2 ? "interactive" : "playback" });
  const buffer = await context.decodeAudioData((await speechBytes).slice(0));
  const source = context.createBufferSource();
  source.buffer = buffer;
  source.loop = true;
  source.connect(context.destination);
  source.start();
  if (context.state !== "running") await context.resume();
  sound.context = context;
}

async function setMic(generation) {
  if (mic.track) mic.track.stop();
  mic.track = null;
  mic.generation = generation;
  if (generation === 0) return;
  const stream = await navigator.mediaDevices.getUserMedia({ audio: true, video: false });
  mic.track = stream.getAudioTracks()[0];
}

function report() {
  return {
    sound: sound.context && sound.context.state === "running" ? sound.generation : 0,
    mic: mic.track && mic.track.readyState === "live" ? mic.generation : 0,
    mic_label: mic.track ? mic.track.label : null,
    colour: colourIndex,
    colour_changes: colourChanges.slice(),
    errors: errors.slice(-5),
  };
}

async function step() {
  try {
    const wanted = await (await fetch("/state", { cache: "no-store" })).json();
    palette = wanted.palette;
    colourMs = wanted.colour_ms;
    tileOn = Boolean(wanted.tile);
    paint();
    if (wanted.sound !== sound.generation) await setSound(wanted.sound);
    if (wanted.mic !== mic.generation) await setMic(wanted.mic);
  } catch (e) {
    errors.push(String(e));
  }
  try {
    await fetch("/report", { method: "POST", body: JSON.stringify(report()) });
  } catch (e) {
    errors.push(String(e));
  }
  setTimeout(step, 200);
}

setInterval(paint, 100);
setInterval(moveTile, 100);
step();
