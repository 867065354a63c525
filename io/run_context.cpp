#include "io/run_context.h"

#include <new>

namespace {
// At namespace scope, so that reaching it takes no guard of a
// function-local static (the signal handler reaches it too). Nothing uses
// it before main: no static initializer allocates, reports or opens.
RunContext g_run_context;
}  // namespace

RunContext& run_context() { return g_run_context; }

void* RunContext::default_allocator(std::size_t bytes) {
  return ::operator new(bytes, std::nothrow);
}

void* RunContext::allocate(std::size_t bytes) { return g_run_context.allocator(bytes); }

void* core_allocate(std::size_t bytes) { return g_run_context.allocator(bytes); }
