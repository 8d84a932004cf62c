// The stand-in installer the development service offers: a real Windows program, so that it can
// be signed and verified like the service's own installer. It installs nothing.
int wmain() { return 0; }
