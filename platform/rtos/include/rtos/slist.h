/*
 * Intrusive singly linked lists (sys_slist) and doubly linked lists
 * (sys_dlist). Nodes live inside the owner's records; no allocation.
 */
#pragma once

#include <cstddef>

/* Links nodes embedded in the caller's own records, and CONTAINER_OF turns a node pointer back
   into its record. The singly linked list ends in null and keeps a tail pointer so that appending
   needs no walk; head and tail are null together when it is empty. The doubly linked list is a
   ring in which the list object is itself a node, so insertion and removal have no empty or end
   cases. Nothing here locks, so callers that share a list must serialise access. */
struct sys_snode_t {
  sys_snode_t *next;
};

struct sys_slist_t {
  sys_snode_t *head;
  sys_snode_t *tail;
};

#define SYS_SLIST_STATIC_INIT(ptr) {nullptr, nullptr}

#define CONTAINER_OF(ptr, type, field) \
  (reinterpret_cast<type *>(reinterpret_cast<char *>(ptr) - offsetof(type, field)))

static inline void sys_slist_init(sys_slist_t *list) { list->head = list->tail = nullptr; }
static inline bool sys_slist_is_empty(const sys_slist_t *list) { return list->head == nullptr; }
static inline sys_snode_t *sys_slist_peek_head(const sys_slist_t *list) { return list->head; }
static inline sys_snode_t *sys_slist_peek_tail(const sys_slist_t *list) { return list->tail; }
static inline sys_snode_t *sys_slist_peek_next(const sys_snode_t *node) { return node ? node->next : nullptr; }

static inline void sys_slist_append(sys_slist_t *list, sys_snode_t *node) {
  node->next = nullptr;
  if (list->tail) {
    list->tail->next = node;
  } else {
    list->head = node;
  }
  list->tail = node;
}

static inline void sys_slist_prepend(sys_slist_t *list, sys_snode_t *node) {
  node->next = list->head;
  list->head = node;
  /* A null tail means the list was empty, so the new first node is also the last. */
  if (!list->tail) {
    list->tail = node;
  }
}

/* Removes and returns the first node, or null. */
static inline sys_snode_t *sys_slist_get(sys_slist_t *list) {
  sys_snode_t *node = list->head;
  if (node) {
    list->head = node->next;
    /* Taking the last node must clear tail too, or the next append would link onto a node no
       longer in the list. */
    if (!list->head) {
      list->tail = nullptr;
    }
    node->next = nullptr;
  }
  return node;
}

/* Removes node, whose predecessor is prev (null when node is the head). */
static inline void sys_slist_remove(sys_slist_t *list, sys_snode_t *prev, sys_snode_t *node) {
  if (prev) {
    prev->next = node->next;
  } else {
    list->head = node->next;
  }
  /* When the last node goes, its predecessor becomes the tail; for a sole node prev is null, which
     leaves the list properly empty. */
  if (list->tail == node) {
    list->tail = prev;
  }
  node->next = nullptr;
}

/* Compares addresses, not contents. On a match *prev receives the predecessor, null for the head,
   just as sys_slist_remove expects it; without a match *prev is left untouched. */
static inline bool sys_slist_find(const sys_slist_t *list, const sys_snode_t *node, sys_snode_t **prev) {
  sys_snode_t *p = nullptr;
  for (sys_snode_t *n = list->head; n; p = n, n = n->next) {
    if (n == node) {
      if (prev) {
        *prev = p;
      }
      return true;
    }
  }
  return false;
}

/* Removes node if it is in the list; returns whether it was. */
static inline bool sys_slist_find_and_remove(sys_slist_t *list, sys_snode_t *node) {
  sys_snode_t *prev = nullptr;
  if (!sys_slist_find(list, node, &prev)) {
    return false;
  }
  sys_slist_remove(list, prev, node);
  return true;
}

static inline size_t sys_slist_len(const sys_slist_t *list) {
  size_t n = 0;
  for (sys_snode_t *p = list->head; p; p = p->next) {
    n++;
  }
  return n;
}

/* Reads n->next after the body, so the body must not remove n: removal nulls next and would end
   the walk early. */
#define SYS_SLIST_FOR_EACH_NODE(list, n) for (sys_snode_t *n = (list)->head; n; n = n->next)
/* Fetches the successor s before the body runs, so the body may remove n. It must not remove s,
   whose cleared next would cut the walk short. */
#define SYS_SLIST_FOR_EACH_NODE_SAFE(list, n, s) \
  for (sys_snode_t *n = (list)->head, *s = n ? n->next : nullptr; n; n = s, s = n ? n->next : nullptr)

struct sys_dnode_t {
  sys_dnode_t *next;
  sys_dnode_t *prev;
};
using sys_dlist_t = sys_dnode_t;

/* ptr must be the address of the list being defined, because an empty ring points at itself; a
   zeroed object is not an empty list. */
#define SYS_DLIST_STATIC_INIT(ptr) {ptr, ptr}

static inline void sys_dlist_init(sys_dlist_t *list) { list->next = list->prev = list; }
static inline void sys_dnode_init(sys_dnode_t *node) { node->next = node->prev = nullptr; }
/* Works because a ring has no null links: only sys_dnode_init, also run on removal, makes next
   null. A node must therefore be initialised before it is first asked about. */
static inline bool sys_dnode_is_linked(const sys_dnode_t *node) { return node->next != nullptr; }
static inline bool sys_dlist_is_empty(const sys_dlist_t *list) { return list->next == list; }
static inline sys_dnode_t *sys_dlist_peek_head(const sys_dlist_t *list) {
  return sys_dlist_is_empty(list) ? nullptr : list->next;
}
static inline sys_dnode_t *sys_dlist_peek_next(const sys_dlist_t *list, const sys_dnode_t *node) {
  return node->next == list ? nullptr : node->next;
}
static inline void sys_dlist_insert(sys_dnode_t *successor, sys_dnode_t *node) {
  node->prev = successor->prev;
  node->next = successor;
  /* Must run before successor->prev is overwritten, as it still needs the old predecessor. In an
     empty list that predecessor is the list itself, so this sets list->next. */
  successor->prev->next = node;
  successor->prev = node;
}
static inline void sys_dlist_append(sys_dlist_t *list, sys_dnode_t *node) { sys_dlist_insert(list, node); }
static inline void sys_dlist_prepend(sys_dlist_t *list, sys_dnode_t *node) { sys_dlist_insert(list->next, node); }
/* The node must be linked, since both neighbours are written through. The list itself is not
   needed. */
static inline void sys_dlist_remove(sys_dnode_t *node) {
  node->prev->next = node->next;
  node->next->prev = node->prev;
  sys_dnode_init(node);
}
static inline sys_dnode_t *sys_dlist_get(sys_dlist_t *list) {
  sys_dnode_t *node = sys_dlist_peek_head(list);
  if (node) {
    sys_dlist_remove(node);
  }
  return node;
}
