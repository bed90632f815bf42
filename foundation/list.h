// The list container: an ordered list that owns copies of its elements (when copying is on),
// with positional access, locate by comparator, and an iteration flag that refuses positional
// deletion while a walk is active. The list takes no lock: its owner's mutex guards it.
#pragma once

#include <cstddef>

// Size of an element in bytes (copy attribute).
using list_meter_t = size_t (*)(const void* el);
// 0 when key and element match.
using list_comparator_t = int (*)(const void* key, const void* el);

struct list_node;

struct list_t {
    unsigned int count = 0;  // element count; owners read it directly to bound index loops
    // Everything below is private to the container.
    list_node* head = nullptr;
    list_node* tail = nullptr;
    list_node* mid = nullptr;     // kept middle position for positional access
    unsigned int mid_pos = 0;
    list_node* spare[5] = {};     // freed nodes kept for reuse
    unsigned int spare_count = 0;
    list_meter_t meter = nullptr;
    int copy_data = 0;
    list_comparator_t comparator = nullptr;
    int iter_active = 0;
    list_node* iter_next = nullptr;
};

int list_init(list_t* l);                                                // 0
int list_attributes_copy(list_t* l, list_meter_t meter, int copy_data);  // 0, -1 bad args
int list_attributes_comparator(list_t* l, list_comparator_t comparator); // 0
// Appends (a copy when copying is on); 1, or -1 during an iteration or without memory.
int list_append(list_t* l, const void* el);
// The list's own element at pos, or nullptr when pos >= count.
void* list_get_at(const list_t* l, unsigned int pos);
// Position of the first element the comparator matches with key (pointer equality without a
// comparator), -1 when none.
int list_locate(const list_t* l, const void* key);
// Removes and frees the element at pos; 0, or -1 out of range or during an iteration.
int list_delete_at(list_t* l, unsigned int pos);
// Removes and frees all elements; their number, or -1 during an iteration.
int list_clear(list_t* l);
// Clears and releases the list's storage; list_init before reuse.
void list_destroy(list_t* l);
int list_iterator_start(list_t* l);  // 1 started, 0 already active
int list_iterator_hasnext(const list_t* l);
void* list_iterator_next(list_t* l);
int list_iterator_stop(list_t* l);   // 1 stopped, 0 not active
