// Body of an async function run inside the interface page: measures the bridge from the page's
// side with a cheap host operation. Used for both the desktop window and serve mode.
const bridge = window.tolvexBridge;
const op = 'IsDevMode';
for (let i = 0; i < 300; i++) await bridge.call(op);

// performance.now() may be coarse (WebKit rounds it to a millisecond), so the median is taken
// over batches of sequential calls rather than over single calls.
const batches = 200;
const perBatch = 20;
const batchMs = new Array(batches);
const startSeq = performance.now();
for (let b = 0; b < batches; b++) {
  const t = performance.now();
  for (let i = 0; i < perBatch; i++) await bridge.call(op);
  batchMs[b] = (performance.now() - t) / perBatch;
}
const meanMs = (performance.now() - startSeq) / (batches * perBatch);
batchMs.sort((a, b) => a - b);

const total = 30000;
const inFlight = 100;
let issued = 0;
let done = 0;
const startPar = performance.now();
await new Promise((resolve, reject) => {
  const next = () => {
    if (issued >= total) return;
    issued++;
    bridge.call(op).then(() => (++done === total ? resolve() : next()), reject);
  };
  for (let i = 0; i < inFlight; i++) next();
});
const seconds = (performance.now() - startPar) / 1000;
return {
  medianMs: batchMs[batches >> 1],
  meanMs,
  p99Ms: batchMs[Math.floor(batches * 0.99)], // 99th percentile of the batches
  callsPerSecond: Math.round(total / seconds),
  inFlight,
};
