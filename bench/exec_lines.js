// Body of an async function run inside the interface page: a child writes COUNT short lines
// (the numbers 1..COUNT), the host forwards each as an output event, the page counts them.
// The caller defines COUNT. Used for both the desktop window and serve mode.
const bridge = window.tolvexBridge;
const script =
  'start=$(date +%s%N); seq 1 ' + COUNT + '; end=$(date +%s%N); echo "child-ns $((end - start))" >&2';
let received = 0;
let expected = 1;
let outOfOrder = 0;
let childNs = 0;
const done = new Promise((resolve) => {
  bridge.EventsOn('bench_out', (line) => {
    if (line.startsWith('child-ns ')) {
      childNs = Number(line.slice(9));
      return;
    }
    received++;
    const n = Number(line);
    if (n !== expected) outOfOrder++;
    expected = n + 1;
  });
  bridge.EventsOn('bench_end', resolve);
});
const t0 = performance.now();
const started = await bridge.call('ExecBackground', '/bin/sh', ['-c', script], 'bench_out', 'bench_end', { convert: false, env: {} });
if (!started.flag) return { error: started.data };
await done;
const seconds = (performance.now() - t0) / 1000;
bridge.EventsOff('bench_out', 'bench_end');
return {
  count: COUNT,
  received,
  lost: COUNT - received,
  outOfOrder,
  seconds,
  linesPerSecond: Math.round(received / seconds),
  childSeconds: childNs / 1e9,
};
