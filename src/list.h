// Intrusive doubly linked lists, as every list of the library is kept.
//
// The owner holds a head pointer (null when empty). Each element has `prev`
// and `next`; `next` of the last element is null, `prev` of the head points at
// the last element (at itself for a list of one), so appending and unlinking
// are constant time and the tail is always `head->prev`.
#pragma once

namespace zelvo {

template <typename T>
inline void list_append(T *&head, T *elem) {
  if (!head) {
    head = elem;
    elem->prev = elem;
    elem->next = nullptr;
    return;
  }
  elem->prev = head->prev;
  head->prev->next = elem;
  head->prev = elem;
  elem->next = nullptr;
}

template <typename T>
inline void list_unlink(T *&head, T *elem) {
  if (elem->prev == elem) {  // the only element
    head = nullptr;
  } else if (elem == head) {
    head = elem->next;
    head->prev = elem->prev;
  } else {
    elem->prev->next = elem->next;
    if (elem->next)
      elem->next->prev = elem->prev;
    else
      head->prev = elem->prev;
  }
  elem->prev = nullptr;
  elem->next = nullptr;
}

template <typename T>
inline T *list_tail(T *head) {
  return head ? head->prev : nullptr;
}

// Frees every element with `release` (which must not touch the list), in order.
template <typename T, typename Release>
inline void list_free_all(T *&head, Release release) {
  T *elem = head;
  while (elem) {
    T *next = elem->next;
    release(elem);
    elem = next;
  }
  head = nullptr;
}

// Range-for over a list: `for (auto *e : list_range(head))`. The successor
// is read before the body runs, so the body may unlink or free the element.
template <typename T>
class list_range {
 public:
  explicit list_range(T *head) : head_(head) {}
  class iterator {
   public:
    explicit iterator(T *e) : cur_(e), next_(e ? e->next : nullptr) {}
    T *operator*() const { return cur_; }
    iterator &operator++() {
      cur_ = next_;
      next_ = cur_ ? cur_->next : nullptr;
      return *this;
    }
    bool operator!=(const iterator &o) const { return cur_ != o.cur_; }

   private:
    T *cur_;
    T *next_;
  };
  iterator begin() const { return iterator(head_); }
  iterator end() const { return iterator(nullptr); }

 private:
  T *head_;
};

}  // namespace zelvo
