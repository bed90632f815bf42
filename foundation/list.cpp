// The list container: a doubly linked list of nodes, each holding one element (the list's own
// copy when copying is on, the caller's pointer otherwise).
//
// Threads: none of its own; the owner's mutex guards every call. Positional access walks from
// the nearest of head, tail and a kept middle node (mid, at index mid_pos, kept at count / 2),
// so a lookup walks at most about a quarter of the list. Up to five freed nodes wait in a
// spare pool for later inserts.
#include "foundation/list.h"

#include <cstdlib>
#include <cstring>

// Appends and deletes relink the chain, update count and then let MidSettle bring mid back to the
// middle, so NodeAt can rely on head, tail, mid and mid_pos agreeing with count. Nodes come from
// NodeTake and go back through NodeGive, which also releases a copied element. Copying has to be
// configured before the first append, because the same flag later decides whether data is freed.
// An active iteration blocks append, delete and clear, which keeps the saved next node linked
// until the walk is stopped.
struct list_node {
    void* data = nullptr;
    list_node* prev = nullptr;
    list_node* next = nullptr;
};

namespace {

// Taken from the array itself, so resizing spare in the header carries over to NodeGive.
constexpr unsigned int kSpareMax = sizeof(list_t::spare) / sizeof(list_t::spare[0]);

list_node* NodeTake(list_t* l)
{
    if (l->spare_count > 0) {
        list_node* n = l->spare[--l->spare_count];
        l->spare[l->spare_count] = nullptr;
        *n = list_node{};
        return n;
    }
    return static_cast<list_node*>(calloc(1, sizeof(list_node)));
}

// Does not unlink: n may be freed here, so the caller must already have detached it or saved its
// next pointer.
void NodeGive(list_t* l, list_node* n)
{
    if (l->copy_data && n->data != nullptr) {
        free(n->data);
    }
    n->data = nullptr;
    if (l->spare_count < kSpareMax) {
        l->spare[l->spare_count++] = n;
    } else {
        free(n);
    }
}

// Moves mid toward index count / 2 (one step per change keeps it there).
void MidSettle(list_t* l)
{
    if (l->count == 0) {
        l->mid = nullptr;
        l->mid_pos = 0;
        return;
    }
    // First append: mid starts at head, index 0.
    if (l->mid == nullptr) {
        l->mid = l->head;
        l->mid_pos = 0;
    }
    // Growing from 3 to 4 elements moves want from 1 to 2, a single step forward.
    unsigned int want = l->count / 2;
    while (l->mid_pos < want && l->mid->next != nullptr) {
        l->mid = l->mid->next;
        ++l->mid_pos;
    }
    while (l->mid_pos > want && l->mid->prev != nullptr) {
        l->mid = l->mid->prev;
        --l->mid_pos;
    }
}

list_node* NodeAt(const list_t* l, unsigned int pos)
{
    // Also catches the empty list, where count - 1 below would wrap around.
    if (pos >= l->count) {
        return nullptr;
    }
    unsigned int last = l->count - 1;
    // Pick the nearest starting point.
    unsigned int d_head = pos;
    unsigned int d_tail = last - pos;
    // Without a mid the distance is made larger than the other two, so the mid branch cannot be
    // chosen. With 10 elements and mid_pos 5, pos 7 gives 7, 2 and 2, and the tie goes to the
    // tail.
    unsigned int d_mid = l->mid ? (pos > l->mid_pos ? pos - l->mid_pos : l->mid_pos - pos)
                                : d_head + d_tail + 1;
    list_node* n;
    if (d_head <= d_tail && d_head <= d_mid) {
        n = l->head;
        for (unsigned int i = 0; i < pos; ++i) {
            n = n->next;
        }
    } else if (d_tail <= d_mid) {
        n = l->tail;
        for (unsigned int i = last; i > pos; --i) {
            n = n->prev;
        }
    } else {
        n = l->mid;
        unsigned int i = l->mid_pos;
        while (i < pos) {
            n = n->next;
            ++i;
        }
        while (i > pos) {
            n = n->prev;
            --i;
        }
    }
    return n;
}

}  // namespace

// Overwrites the struct without freeing anything, so a list that still holds elements must go
// through list_destroy first.
int list_init(list_t* l)
{
    if (l == nullptr) {
        return -1;
    }
    *l = list_t{};
    return 0;
}

// Switching copy_data on a filled list would make NodeGive free the caller's pointers, or leak the
// copies.
int list_attributes_copy(list_t* l, list_meter_t meter, int copy_data)
{
    if (l == nullptr || (copy_data && meter == nullptr)) {
        return -1;
    }
    l->meter = meter;
    l->copy_data = copy_data ? 1 : 0;
    return 0;
}

int list_attributes_comparator(list_t* l, list_comparator_t comparator)
{
    if (l == nullptr) {
        return -1;
    }
    l->comparator = comparator;
    return 0;
}

int list_append(list_t* l, const void* el)
{
    if (l == nullptr || l->iter_active) {
        return -1;
    }
    list_node* n = NodeTake(l);
    if (n == nullptr) {
        return -1;
    }
    // The copy is made before any link changes, so running out of memory leaves the list as it
    // was.
    if (l->copy_data) {
        size_t size = l->meter(el);
        // malloc(0) may return null, which would look like a lack of memory.
        void* copy = malloc(size > 0 ? size : 1);
        if (copy == nullptr) {
            // data is still null here, so only the node is given back.
            NodeGive(l, n);
            return -1;
        }
        if (size > 0 && el != nullptr) {
            memcpy(copy, el, size);
        }
        n->data = copy;
    } else {
        n->data = const_cast<void*>(el);
    }
    n->prev = l->tail;
    n->next = nullptr;
    if (l->tail != nullptr) {
        l->tail->next = n;
    } else {
        l->head = n;
    }
    l->tail = n;
    ++l->count;
    MidSettle(l);
    return 1;
}

// With copying off, a stored null pointer looks the same as a position out of range.
void* list_get_at(const list_t* l, unsigned int pos)
{
    if (l == nullptr) {
        return nullptr;
    }
    list_node* n = NodeAt(l, pos);
    return n ? n->data : nullptr;
}

int list_locate(const list_t* l, const void* key)
{
    if (l == nullptr) {
        return -1;
    }
    int pos = 0;
    for (list_node* n = l->head; n != nullptr; n = n->next, ++pos) {
        // The key is always the first argument and the element the second, so the comparator may
        // treat them as different types.
        bool match = l->comparator ? l->comparator(key, n->data) == 0 : n->data == key;
        if (match) {
            return pos;
        }
    }
    return -1;
}

int list_delete_at(list_t* l, unsigned int pos)
{
    if (l == nullptr || l->iter_active || pos >= l->count) {
        return -1;
    }
    list_node* n = NodeAt(l, pos);
    // Keep mid on a live node at a known index.
    if (n == l->mid) {
        if (n->next != nullptr) {
            // With 5 elements, deleting index 2 makes the old index 3 the new index 2, so mid_pos
            // stays right.
            l->mid = n->next;  // takes over index pos
        } else {
            // mid is also the tail when there are one or two elements; deleting the only one
            // leaves mid null.
            l->mid = n->prev;
            l->mid_pos = pos > 0 ? pos - 1 : 0;
        }
    } else if (pos < l->mid_pos) {
        --l->mid_pos;
    }
    if (n->prev != nullptr) {
        n->prev->next = n->next;
    } else {
        l->head = n->next;
    }
    if (n->next != nullptr) {
        n->next->prev = n->prev;
    } else {
        l->tail = n->prev;
    }
    --l->count;
    // Comes after the relinking, which still reads n's links.
    NodeGive(l, n);
    MidSettle(l);
    return 0;
}

// Attributes and pooled nodes survive, so the list can be filled again directly.
int list_clear(list_t* l)
{
    if (l == nullptr || l->iter_active) {
        return -1;
    }
    int removed = 0;
    list_node* n = l->head;
    while (n != nullptr) {
        list_node* next = n->next;
        NodeGive(l, n);
        n = next;
        ++removed;
    }
    l->head = nullptr;
    l->tail = nullptr;
    l->mid = nullptr;
    l->mid_pos = 0;
    l->count = 0;
    return removed;
}

void list_destroy(list_t* l)
{
    if (l == nullptr) {
        return;
    }
    // list_clear refuses to run during an iteration, so an unfinished walk is ended first or the
    // elements would leak.
    l->iter_active = 0;
    l->iter_next = nullptr;
    list_clear(l);
    for (unsigned int i = 0; i < l->spare_count; ++i) {
        free(l->spare[i]);
        l->spare[i] = nullptr;
    }
    l->spare_count = 0;
}

int list_iterator_start(list_t* l)
{
    if (l == nullptr || l->iter_active) {
        return 0;
    }
    l->iter_active = 1;
    l->iter_next = l->head;
    return 1;
}

int list_iterator_hasnext(const list_t* l)
{
    return (l != nullptr && l->iter_active && l->iter_next != nullptr) ? 1 : 0;
}

// Reaching the end does not end the iteration: until list_iterator_stop is called, appends and
// deletes keep failing.
void* list_iterator_next(list_t* l)
{
    if (l == nullptr || !l->iter_active || l->iter_next == nullptr) {
        return nullptr;
    }
    void* data = l->iter_next->data;
    l->iter_next = l->iter_next->next;
    return data;
}

int list_iterator_stop(list_t* l)
{
    if (l == nullptr || !l->iter_active) {
        return 0;
    }
    l->iter_active = 0;
    l->iter_next = nullptr;
    return 1;
}
