// Platterly loaded in worker threads and in the main thread: whatever one
// environment does, the others' calls settle with the machine's drives.
import { environmentSuite } from '../../testing/node/environments.mjs';

environmentSuite(new URL('./environment-scenario.mjs', import.meta.url).href);
