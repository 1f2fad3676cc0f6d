// Doubly linked list with a head and a tail; nodes carry one data pointer.
#include <cstdlib>

#include "tavo.h"

extern "C" {

struct tavo_listnode *listnode_add(struct tavo_list *list, void *data) noexcept
{
    if (list == nullptr) {
        return nullptr;
    }
    // Zeroed memory leaves next null, as the last node needs.
    auto *node = static_cast<tavo_listnode *>(std::calloc(1, sizeof(tavo_listnode)));
    if (node == nullptr) {
        return nullptr;
    }
    node->data = data;
    node->prev = list->tail;
    // Without a tail the list is empty, so the node becomes its head too.
    if (list->tail != nullptr) {
        list->tail->next = node;
    } else {
        list->head = node;
    }
    list->tail = node;
    ++list->count;
    return node;
}

// The node must be in this list: a null neighbour moves this list's head or tail.
void list_delete_node(struct tavo_list *list, struct tavo_listnode *node) noexcept
{
    if (list == nullptr || node == nullptr) {
        return;
    }
    if (node->prev != nullptr) {
        node->prev->next = node->next;
    } else {
        list->head = node->next;
    }
    if (node->next != nullptr) {
        node->next->prev = node->prev;
    } else {
        list->tail = node->prev;
    }
    if (list->count > 0) {
        --list->count;
    }
    // The data is not freed; when walking the list, read next before this call.
    std::free(node);
}

} // extern "C"
