// Runs before every test file: the fake host's handler must be in place before
// the bridge module picks its transport. Files in Node's environment have no page.
import { installFakeHandler } from './fakeHost'

if (typeof window !== 'undefined') installFakeHandler()
