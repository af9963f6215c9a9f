// The page of `vclone serve` in headless Chromium: upload a reference, type a
// text, press Speak, and check that the player received audio; then mix in a
// second voice and check the request names the mix; then speak live, the text
// sent word by word over the WebSocket route. Leaves page.png in
// VCLONE_TEST_DIR. Every request goes to 127.0.0.1.
"use strict";
const { chromium } = require("playwright-core");
const { spawn, execFileSync } = require("child_process");
const fs = require("fs");
const os = require("os");
const path = require("path");

const sourceDir = process.env.VCLONE_SOURCE_DIR || path.resolve(__dirname, "../../..");
const workDir = process.env.VCLONE_TEST_DIR || path.join(sourceDir, "build/tests/serve");
const vcloneBin = process.env.VCLONE_BIN || path.join(sourceDir, "build/tools/vclone");
const chromiumPath = process.env.CHROMIUM || "/usr/bin/chromium";
const deadline = Date.now() + 8 * 60 * 1000;

function prepare() {
  const harness = path.join(sourceDir, "tests/support/server_harness.py");
  return JSON.parse(execFileSync("/usr/bin/python3", [harness, "prepare", workDir]).toString());
}

// Starts the server on a free port and resolves with its address once ready.
function startServer(paths, voicesDir) {
  const server = spawn(vcloneBin, ["serve", "--model", paths.model, "--vocab", paths.vocab,
    "--voices", voicesDir, "--host", "127.0.0.1", "--port", "0", "--threads", "2"],
    { stdio: ["ignore", "ignore", "pipe"] });
  let log = "";
  const address = new Promise((resolve, reject) => {
    server.stderr.on("data", (data) => {
      log += data.toString();
      const found = log.match(/listening on (http:\/\/127\.0\.0\.1:\d+)/);
      if (found) resolve(found[1]);
    });
    server.on("exit", (code) => reject(new Error("vclone serve exited with " + code + ":\n" + log)));
  });
  return { server, address, log: () => log };
}

async function waitReady(base) {
  while (Date.now() < deadline) {
    try {
      if ((await fetch(base + "/healthz")).status === 200) return;
    } catch (e) { /* not listening yet */ }
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error("the server never became ready");
}

// The JSON body of the next speech request the page sends.
function nextSpeechRequest(page) {
  return page.waitForRequest((r) => r.method() === "POST" && r.url().endsWith("/v1/audio/speech"))
    .then((request) => JSON.parse(request.postData()));
}

// Presses Speak and waits for the outcome; the status is cleared first so
// that an earlier "done" is not taken for this one.
async function speakAndWait(page) {
  await page.evaluate(() => { document.getElementById("status").textContent = ""; });
  const sent = nextSpeechRequest(page);
  await page.click("#speak");
  const body = await sent;
  await page.waitForFunction(() => {
    const status = document.getElementById("status");
    return status.textContent === "done" || status.className === "error";
  });
  return body;
}

async function main() {
  const paths = prepare();
  const voicesDir = fs.mkdtempSync(path.join(os.tmpdir(), "vclone-page-"));
  const running = startServer(paths, voicesDir);
  let browser = null;
  try {
    const base = await running.address;
    await waitReady(base);
    browser = await chromium.launch({ executablePath: chromiumPath, headless: true,
      args: ["--no-sandbox", "--autoplay-policy=no-user-gesture-required"] });
    const page = await browser.newPage();
    const problems = [];
    page.on("pageerror", (e) => problems.push(e.message));
    page.setDefaultTimeout(deadline - Date.now());
    await page.goto(base + "/");
    await page.waitForSelector("#language option[value=en]", { state: "attached" });

    await page.setInputFiles("#reference", paths.reference);
    await page.fill("#voice-name", "page_voice");
    await page.click("#upload");
    await page.waitForSelector("#voice option[value=page_voice]", { state: "attached" });

    await page.click("details summary");
    await page.fill("#max-codes", "40");
    await page.fill("#seed", "4");
    await page.fill("#text", "The page speaks while the audio streams in.");
    const single = nextSpeechRequest(page);
    await page.click("#speak");
    await page.waitForFunction(() => {
      const player = document.getElementById("result");
      return player.readyState >= 1 || document.getElementById("status").className === "error";
    });
    const result = await page.evaluate(() => ({
      status: document.getElementById("status").textContent,
      stats: document.getElementById("stats").textContent,
      samples: Number(document.getElementById("result").dataset.samples || 0),
      duration: document.getElementById("result").duration,
    }));
    await page.screenshot({ path: path.join(workDir, "page.png"), fullPage: true });
    console.log("page:", JSON.stringify(result));

    const failures = [];
    if (result.status !== "done") failures.push("status is " + JSON.stringify(result.status));
    if (!(result.samples > 0 && result.duration > 0)) failures.push("the player received no audio");
    if (!/first audio after [0-9.]+ s/.test(result.stats)) failures.push("no time to first audio shown");
    if (!/real-time factor [0-9.]+/.test(result.stats)) failures.push("no real-time factor shown");
    if ((await single).voice !== "page_voice")
      failures.push("one voice was sent as " + JSON.stringify((await single).voice));

    // A second voice, mixed in at 70 to 30: the request names both with their shares.
    await page.setInputFiles("#reference", paths.reference);
    await page.fill("#voice-name", "second_voice");
    await page.click("#upload");
    await page.waitForSelector("#voice2 option[value=second_voice]", { state: "attached" });
    await page.selectOption("#voice", "page_voice");
    await page.selectOption("#voice2", "second_voice");
    await page.fill("#mix", "70");
    const mixed = await speakAndWait(page);
    const after = await page.evaluate(() => ({
      status: document.getElementById("status").textContent,
      shares: document.getElementById("mix-shares").textContent,
    }));
    console.log("mix:", JSON.stringify(mixed.voice), JSON.stringify(after));
    if (mixed.voice !== "page_voice(70)+second_voice(30)")
      failures.push("the mix was sent as " + JSON.stringify(mixed.voice));
    if (after.shares !== "70% / 30%") failures.push("the shares read " + JSON.stringify(after.shares));
    if (after.status !== "done") failures.push("the mix: status is " + JSON.stringify(after.status));
    // The same voice twice is no mix.
    await page.selectOption("#voice2", "page_voice");
    if ((await speakAndWait(page)).voice !== "page_voice")
      failures.push("a voice mixed with itself was not sent as the voice alone");

    // Live: one append per word, then finish, over the WebSocket; the audio
    // plays as it comes and reaches the player.
    await page.selectOption("#voice2", "");
    await page.check("#live");
    await page.fill("#text", "Live words arrive. One by one.");
    await page.evaluate(() => { document.getElementById("status").textContent = ""; });
    const sentFrames = [];
    page.on("websocket", (socket) => socket.on("framesent", (frame) => sentFrames.push(frame.payload)));
    await page.click("#speak");
    await page.waitForFunction(() => {
      const status = document.getElementById("status");
      return status.textContent === "done" || status.className === "error";
    });
    const live = await page.evaluate(() => ({
      status: document.getElementById("status").textContent,
      samples: Number(document.getElementById("result").dataset.samples || 0),
    }));
    const types = sentFrames.map((payload) => JSON.parse(payload).type);
    console.log("live:", JSON.stringify(live), JSON.stringify(types));
    if (live.status !== "done") failures.push("live: status is " + JSON.stringify(live.status));
    if (!(live.samples > 0)) failures.push("live: the player received no audio");
    if (JSON.stringify(types) !== JSON.stringify([...Array(6).fill("input_text.append"), "input_text.finish"]))
      failures.push("live: the page sent " + JSON.stringify(types));

    if (problems.length) failures.push("page errors: " + problems.join("; "));
    if (failures.length) throw new Error(failures.join("\n"));
  } finally {
    if (browser) await browser.close();
    running.server.removeAllListeners("exit");
    running.server.kill("SIGTERM");
    fs.rmSync(voicesDir, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error("page test failed:", e.message);
  process.exit(1);
});
