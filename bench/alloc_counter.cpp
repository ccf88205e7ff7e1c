#include "alloc_counter.hpp"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::uint64_t> g_allocations{0};

void *counted_alloc(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}

void *counted_aligned_alloc(std::size_t size, std::align_val_t align) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  const std::size_t a = static_cast<std::size_t>(align);
  // aligned_alloc wants a size that is a multiple of the alignment.
  const std::size_t rounded = (size + a - 1) / a * a;
  return std::aligned_alloc(a, rounded == 0 ? a : rounded);
}

void *throwing(void *p) {
  if (!p)
    throw std::bad_alloc();
  return p;
}

} // namespace

namespace bench {

std::uint64_t allocation_count() {
  return g_allocations.load();
}

} // namespace bench

void *operator new(std::size_t size) {
  return throwing(counted_alloc(size));
}
void *operator new[](std::size_t size) {
  return throwing(counted_alloc(size));
}
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
  return counted_alloc(size);
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
  return counted_alloc(size);
}
void *operator new(std::size_t size, std::align_val_t align) {
  return throwing(counted_aligned_alloc(size, align));
}
void *operator new[](std::size_t size, std::align_val_t align) {
  return throwing(counted_aligned_alloc(size, align));
}
void *operator new(std::size_t size, std::align_val_t align, const std::nothrow_t &) noexcept {
  return counted_aligned_alloc(size, align);
}
void *operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t &) noexcept {
  return counted_aligned_alloc(size, align);
}

void operator delete(void *p) noexcept {
  std::free(p);
}
void operator delete[](void *p) noexcept {
  std::free(p);
}
void operator delete(void *p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void *p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void *p, const std::nothrow_t &) noexcept {
  std::free(p);
}
void operator delete[](void *p, const std::nothrow_t &) noexcept {
  std::free(p);
}
void operator delete(void *p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void *p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void *p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void *p, std::align_val_t, const std::nothrow_t &) noexcept {
  std::free(p);
}
void operator delete[](void *p, std::align_val_t, const std::nothrow_t &) noexcept {
  std::free(p);
}
