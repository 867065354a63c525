#include "io/run_context.h"

#include <new>
#include <type_traits>

// The compiler refuses the context if any member needs code to start.
#if defined(__clang__)
#define DORVEX_CONSTANT_INIT [[clang::require_constant_initialization]]
#else
#define DORVEX_CONSTANT_INIT __constinit
#endif

namespace {
// At namespace scope, so that reaching it takes no guard of a
// function-local static (the signal handler reaches it too). Every member
// starts as a constant, so it is set before any initializer could reach it.
DORVEX_CONSTANT_INIT RunContext g_run_context;
}  // namespace

// Nothing of it is destroyed at exit, so the exit hooks and the signal
// handler can read it to the end.
static_assert(std::is_trivially_destructible<RunContext>::value, "plain data only");

RunContext& run_context() { return g_run_context; }

void* RunContext::default_allocator(std::size_t bytes) {
  return ::operator new(bytes, std::nothrow);
}

void* RunContext::allocate(std::size_t bytes) { return g_run_context.allocator(bytes); }

void* core_allocate(std::size_t bytes) { return g_run_context.allocator(bytes); }
