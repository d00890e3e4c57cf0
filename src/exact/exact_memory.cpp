#include "exact/exact_memory.h"

#include <gmp.h>

#include <cstdint>
#include <cstdlib>
#include <new>

// GMP's own memory functions (exported by libgmp, declared in its private
// header): they call malloc, realloc and free, and abort when memory runs out.
extern "C" {
void* __gmp_default_allocate(size_t);
void* __gmp_default_reallocate(void*, size_t, size_t);
void __gmp_default_free(void*, size_t);
}

namespace tallix::exact_memory {

namespace {

using AllocFn = void* (*)(size_t);
using ReallocFn = void* (*)(void*, size_t, size_t);
using FreeFn = void (*)(void*, size_t);

// The functions installed before ours. Where they are GMP's own, readouts
// call the C library directly (the same blocks, without the abort).
struct Previous {
  AllocFn alloc = &__gmp_default_allocate;
  ReallocFn realloc = &__gmp_default_reallocate;
  FreeFn free = &__gmp_default_free;
  bool libc = true;
};
Previous g_prev;  // written once, before our functions are installed

static_assert(sizeof(Block) % 16 == 0, "the payload keeps malloc's alignment");
constexpr size_t kHeader = sizeof(Block);

// Constant-initialised and trivially destructible: reaching it costs one
// thread-local lookup and no guard, and an ending thread leaves nothing.
thread_local Readout t_readout;

// This thread's readout, looked up once per call (left to itself the
// compiler looks it up again after every call it makes).
Readout& readout_here() noexcept {
  Readout* r = &t_readout;
  asm("" : "+r"(r));
  return *r;
}

Block* block_of(void* payload) noexcept { return static_cast<Block*>(payload) - 1; }
void* payload_of(Block* b) noexcept { return b + 1; }

void link(Readout& r, Block* b, size_t size) noexcept {
  b->size = size;
  b->prev = nullptr;
  b->next = r.blocks;
  if (r.blocks) r.blocks->prev = b;
  r.blocks = b;
}

void unlink(Readout& r, Block* b) noexcept {
  if (b->prev)
    b->prev->next = b->next;
  else
    r.blocks = b->next;
  if (b->next) b->next->prev = b->prev;
}

// A block of a readout goes back where it came from.
void release(Block* b) noexcept {
  if (g_prev.libc)
    std::free(b);
  else
    g_prev.free(b, b->size);
}

[[noreturn]] void fail(Readout& r) {
  r.failed = true;
  throw std::bad_alloc();
}

bool too_large(size_t size) noexcept { return size > SIZE_MAX - kHeader; }

void* allocate(size_t size) {
  Readout& r = readout_here();
  if (r.leases == 0) return g_prev.alloc(size);
  if (too_large(size)) fail(r);
  void* p = g_prev.libc ? std::malloc(size + kHeader) : g_prev.alloc(size + kHeader);
  if (!p) fail(r);
  auto* b = static_cast<Block*>(p);
  link(r, b, size + kHeader);
  return payload_of(b);
}

void* reallocate(void* p, size_t old_size, size_t new_size) {
  Readout& r = readout_here();
  if (r.leases == 0) return g_prev.realloc(p, old_size, new_size);
  if (too_large(new_size)) fail(r);
  Block* b = block_of(p);
  unlink(r, b);
  const size_t size = b->size;
  // A failed realloc leaves the block as it was.
  void* q = g_prev.libc ? std::realloc(b, new_size + kHeader) : g_prev.realloc(b, size, new_size + kHeader);
  if (!q) {
    link(r, b, size);
    fail(r);
  }
  auto* moved = static_cast<Block*>(q);
  link(r, moved, new_size + kHeader);
  return payload_of(moved);
}

void deallocate(void* p, size_t size) {
  Readout& r = readout_here();
  if (r.leases == 0) return g_prev.free(p, size);
  // After a failure the pointer may be stale (freed already, or GMP's static
  // placeholder): leave every block to the end of the readout.
  if (r.failed) return;
  Block* b = block_of(p);
  unlink(r, b);
  release(b);
}

void install() noexcept {
  AllocFn a;
  ReallocFn re;
  FreeFn f;
  mp_get_memory_functions(&a, &re, &f);
  g_prev.alloc = a;
  g_prev.realloc = re;
  g_prev.free = f;
  // All three or none: blocks must go back to the family they came from.
  g_prev.libc = a == &__gmp_default_allocate && re == &__gmp_default_reallocate && f == &__gmp_default_free;
  mp_set_memory_functions(&allocate, &reallocate, &deallocate);
}

}  // namespace

Readout& this_thread() noexcept { return t_readout; }

void readout_begins() noexcept {
  static const bool installed = (install(), true);
  (void)installed;
}

void readout_ends(Readout& r) noexcept {
  if (!r.failed) return;  // every block went back with its integer
  while (Block* b = r.blocks) {
    r.blocks = b->next;
    release(b);
  }
  r.failed = false;
}

}  // namespace tallix::exact_memory
