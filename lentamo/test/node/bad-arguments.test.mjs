// The shared table of bad arguments against every exported function.
import { badArgumentSuite } from '../../../testing/node/bad-arguments.mjs';

badArgumentSuite(new URL('./bad-arguments-scenario.mjs', import.meta.url).href);
