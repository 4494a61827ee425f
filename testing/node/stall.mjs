// The longest event-loop stall while an asynchronous call runs: a timer
// ticks every millisecond, and the longest gap between ticks (from the call's
// start to its promise settling) is how long the JavaScript thread was held.
// For benchmarks; timings are never asserted in tests.
export async function longestStall(call) {
  const start = performance.now();
  let last = start;
  let longest = 0;
  const timer = setInterval(() => {
    const now = performance.now();
    longest = Math.max(longest, now - last);
    last = now;
  }, 1);
  let result;
  try {
    result = await call();
  } finally {
    clearInterval(timer);
  }
  const end = performance.now();
  return { stallMs: Math.max(longest, end - last), wallMs: end - start, result };
}
