// Our own Detour run-time, written for gridwalk against Debian's Detour
// headers (64-bit polygon references); the file keeps the name of the
// header it implements, and none of its code comes from recastnavigation.
//
// Search nodes for the Detour queries: a fixed pool of nodes found by polygon
// reference and state through a chained hash, and a binary min-heap on the
// nodes' total cost that serves as the open list.

#include "DetourNode.h"

#include "DetourAlloc.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

namespace {

// Polygon references share their high bits within a tile, so the bits are
// mixed before the bucket is taken from the low ones.
unsigned int hash_ref(dtPolyRef ref) {
  std::uint64_t x = static_cast<std::uint64_t>(ref);
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return static_cast<unsigned int>(x);
}

template <typename T>
T* alloc_array(int count) {
  if (count <= 0) return nullptr;
  return static_cast<T*>(dtAlloc(sizeof(T) * static_cast<std::size_t>(count), DT_ALLOC_PERM));
}

bool is_pow2(int v) { return v > 0 && (v & (v - 1)) == 0; }

// The nodes, then their chain links, then the hash buckets, in one block.
dtNode* pool_block(int max_nodes, int hash_size) {
  if (max_nodes <= 0 || max_nodes > DT_NULL_IDX || !is_pow2(hash_size)) return nullptr;
  static_assert(alignof(dtNode) >= alignof(dtNodeIndex));
  const std::size_t bytes = sizeof(dtNode) * static_cast<std::size_t>(max_nodes) +
                            sizeof(dtNodeIndex) * (static_cast<std::size_t>(max_nodes) + static_cast<std::size_t>(hash_size));
  return static_cast<dtNode*>(dtAlloc(bytes, DT_ALLOC_PERM));
}

dtNodeIndex* chain_links(dtNode* nodes, int max_nodes) { return reinterpret_cast<dtNodeIndex*>(nodes + max_nodes); }

}  // namespace

// One block holds the nodes, then the chain links, then the buckets: a search
// object is made per query, so its allocations count. The pool reports its
// real size through getMaxNodes(): when the block cannot be had (or the
// arguments are unusable) the pool holds no nodes at all, so the owner can
// tell a failed construction from a working pool without exceptions.
dtNodePool::dtNodePool(int maxNodes, int hashSize)
    : m_nodes(pool_block(maxNodes, hashSize)),
      m_first(m_nodes ? chain_links(m_nodes, maxNodes) + maxNodes : nullptr),
      m_next(m_nodes ? chain_links(m_nodes, maxNodes) : nullptr),
      m_maxNodes(m_nodes ? maxNodes : 0),
      m_hashSize(m_nodes ? hashSize : 0),
      m_nodeCount(0) {
  // A chain link is written whenever its node is handed out, before any
  // chain can reach it, so only the buckets need emptying.
  if (m_first) std::memset(m_first, 0xff, sizeof(dtNodeIndex) * static_cast<std::size_t>(m_hashSize));
}

dtNodePool::~dtNodePool() { dtFree(m_nodes); }

void dtNodePool::clear() {
  if (m_first) std::memset(m_first, 0xff, sizeof(dtNodeIndex) * static_cast<std::size_t>(m_hashSize));
  m_nodeCount = 0;
}

dtNode* dtNodePool::findNode(dtPolyRef id, unsigned char state) {
  if (!m_first) return nullptr;
  const unsigned int bucket = hash_ref(id) & static_cast<unsigned int>(m_hashSize - 1);
  for (dtNodeIndex i = m_first[bucket]; i != DT_NULL_IDX; i = m_next[i]) {
    if (m_nodes[i].id == id && m_nodes[i].state == state) return &m_nodes[i];
  }
  return nullptr;
}

unsigned int dtNodePool::findNodes(dtPolyRef id, dtNode** nodes, const int maxNodes) {
  if (!m_first || !nodes || maxNodes <= 0) return 0;
  unsigned int n = 0;
  const unsigned int bucket = hash_ref(id) & static_cast<unsigned int>(m_hashSize - 1);
  for (dtNodeIndex i = m_first[bucket]; i != DT_NULL_IDX; i = m_next[i]) {
    if (m_nodes[i].id != id) continue;
    if (n >= static_cast<unsigned int>(maxNodes)) break;
    nodes[n++] = &m_nodes[i];
  }
  return n;
}

dtNode* dtNodePool::getNode(dtPolyRef id, unsigned char state) {
  if (!m_first) return nullptr;
  const unsigned int bucket = hash_ref(id) & static_cast<unsigned int>(m_hashSize - 1);
  for (dtNodeIndex i = m_first[bucket]; i != DT_NULL_IDX; i = m_next[i]) {
    if (m_nodes[i].id == id && m_nodes[i].state == state) return &m_nodes[i];
  }
  if (m_nodeCount >= m_maxNodes) return nullptr;

  const dtNodeIndex i = static_cast<dtNodeIndex>(m_nodeCount);
  ++m_nodeCount;
  dtNode* node = &m_nodes[i];
  node->pos[0] = node->pos[1] = node->pos[2] = 0.0f;
  node->cost = 0.0f;
  node->total = 0.0f;
  node->pidx = 0;
  node->state = state;
  node->flags = 0;
  node->id = id;
  m_next[i] = m_first[bucket];
  m_first[bucket] = i;
  return node;
}

// The heap grows on demand: a search keeps far fewer nodes open than its pool
// holds, and every query makes its own search object, so a heap sized to the
// pool would be allocated (and zero-filled by gridwalk's hook) mostly unused.
// The slot before m_heap[0] holds the number of slots allocated. A queue whose
// first block cannot be had reports a capacity of 0.
namespace {

constexpr int kFirstHeapSlots = 64;

dtNode** heap_block(int slots) {
  dtNode** block = alloc_array<dtNode*>(slots + 1);
  if (!block) return nullptr;
  const auto count = static_cast<std::uintptr_t>(slots);
  static_assert(sizeof count == sizeof(dtNode*));
  std::memcpy(block, &count, sizeof count);
  return block + 1;
}

int heap_slots(dtNode* const* heap) {
  std::uintptr_t count = 0;
  std::memcpy(&count, heap - 1, sizeof count);
  return static_cast<int>(count);
}

void free_heap(dtNode** heap) {
  if (heap) dtFree(heap - 1);
}

// A heap with room for at least `needed` nodes, holding what `heap` held; the
// old block is freed. Only a push reaches past the allocated slots, and the
// search that pushes has no way to report a failed allocation, so it ends with
// std::bad_alloc, which every gridwalk export turns into its failure value.
dtNode** grown_heap(dtNode** heap, int needed, int capacity) {
  const int slots = heap_slots(heap);
  const int wanted = std::max(needed, std::min(2 * slots, capacity + 1));
  dtNode** bigger = heap_block(wanted);
  if (!bigger) throw std::bad_alloc();
  std::memcpy(bigger, heap, sizeof(dtNode*) * static_cast<std::size_t>(slots));
  free_heap(heap);
  return bigger;
}

}  // namespace

dtNodeQueue::dtNodeQueue(int n)
    : m_heap(n > 0 ? heap_block(std::min(n + 1, kFirstHeapSlots)) : nullptr), m_capacity(m_heap ? n : 0), m_size(0) {}

dtNodeQueue::~dtNodeQueue() { free_heap(m_heap); }

namespace {

// Lets `node` rise from the hole at i to its place.
void sift_up(dtNode** heap, int i, dtNode* node) {
  while (i > 0) {
    const int parent = (i - 1) / 2;
    if (!(heap[parent]->total > node->total)) break;
    heap[i] = heap[parent];
    i = parent;
  }
  heap[i] = node;
}

}  // namespace

void dtNodeQueue::bubbleUp(int i, dtNode* node) {
  if (i >= heap_slots(m_heap)) m_heap = grown_heap(m_heap, i + 1, m_capacity);
  sift_up(m_heap, i, node);
}

// Moves the hole at i down along the cheaper children to a leaf, then lets the
// node rise from there: fewer comparisons than testing the node at each level.
// The hole stays within the heap, so no room is needed.
void dtNodeQueue::trickleDown(int i, dtNode* node) {
  int child = 2 * i + 1;
  while (child < m_size) {
    if (child + 1 < m_size && m_heap[child]->total > m_heap[child + 1]->total) ++child;
    m_heap[i] = m_heap[child];
    i = child;
    child = 2 * i + 1;
  }
  sift_up(m_heap, i, node);
}
