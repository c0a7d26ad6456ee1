// ThreadSanitizer sees only code compiled with it. gRPC, protobuf and Abseil come from the
// system uninstrumented, and their locks (Abseil's futex-based mutexes above all) are
// invisible to it, so it reports races between threads that those locks do order. Reports
// with a frame inside those libraries are therefore suppressed; races between our own
// threads on our own data are still reported. The same goes for gRPC's inline headers,
// whose code runs in our binary on data that the uninstrumented core hands over.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
  return "race:libgrpc.so\n"
         "race:libgrpc++.so\n"
         "race:libgpr.so\n"
         "race:libabsl_*\n"
         "race:libprotobuf.so\n"
         "race:/grpcpp/\n"
         "called_from_lib:libgrpc.so\n"
         "called_from_lib:libgpr.so\n";
}
#endif
