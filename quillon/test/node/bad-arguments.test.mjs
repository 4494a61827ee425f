// The shared table of bad arguments against the client members that take
// numbers.
import { badArgumentSuite } from '../../../testing/node/bad-arguments.mjs';

badArgumentSuite(new URL('./bad-arguments-scenario.mjs', import.meta.url).href);
