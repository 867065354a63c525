#pragma once

// Splices the circular doubly linked list that `b` is in into the one
// that `a` is in, right after `a`: a, b, ..., b's last, then a's old next.
// `Next` and `Prev` name the link fields, so records of any kind share it.
template <class T, T* T::*Next, T* T::*Prev>
inline void splice_ring_after(T* a, T* b) {
  T* a_next = a->*Next;
  T* b_last = b->*Prev;
  a->*Next = b;
  b->*Prev = a;
  b_last->*Next = a_next;
  a_next->*Prev = b_last;
}
