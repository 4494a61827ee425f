// Amberlode loaded by worker threads and the main thread of one process:
// whatever one environment does (ends, is terminated mid-call, exits with work
// pending), the others' calls keep settling with the right samples.
import { environmentSuite } from '../../testing/node/environments.mjs';

environmentSuite(new URL('./environment-scenario.mjs', import.meta.url).href);
