// A DLL with nothing in it but its entry point: the shape of an x64 (or version-resource) fixture.
int __stdcall DllMain(void* instance, unsigned reason, void* reserved) {
  (void)instance;
  (void)reason;
  (void)reserved;
  return 1;
}
