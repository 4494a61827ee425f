// Corvane in worker threads and the main thread: whichever environment
// loads first, ends or is terminated, the others keep loading and
// processing plug-ins, nothing hangs and nothing crashes.
import { environmentSuite } from '../../../testing/node/environments.mjs';

environmentSuite(new URL('./environment-scenario.mjs', import.meta.url).href);
