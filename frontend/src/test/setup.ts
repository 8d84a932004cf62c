// Runs before every test file: the fake host's handler must be in place before
// the bridge module picks its transport.
import { installFakeHandler } from './fakeHost'

installFakeHandler()
