// Orchardine loaded in worker threads and in the main thread: whatever one
// environment does, the others' calls settle with the right tracks.
import { environmentSuite } from '../../../testing/node/environments.mjs';
import { useLibrary } from './library.mjs';
import { libraryDocument } from './environment-scenario.mjs';

useLibrary(libraryDocument());
environmentSuite(new URL('./environment-scenario.mjs', import.meta.url).href);
