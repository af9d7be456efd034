// Search node pool and open-list heap.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "DetourAlloc.h"
#include "DetourNode.h"

namespace {

// References that differ only in their tile or salt bits, so a weak bucket
// choice would pile them into one chain.
dtPolyRef ref_of(unsigned int salt, unsigned int tile, unsigned int poly) {
  // Salt sits above the tile and polygon bits, using the DT_POLY_BITS and DT_TILE_BITS widths;
  // ref_of(1, 3, 7) sets salt 1, tile 3, polygon 7.
  return (static_cast<dtPolyRef>(salt) << (DT_POLY_BITS + DT_TILE_BITS)) |
         (static_cast<dtPolyRef>(tile) << DT_POLY_BITS) | poly;
}

TEST(NodePool, SameReferenceAndStateGivesTheSameNode) {
  // 16 nodes and 8 hash buckets; getNode without a state uses state 0, as the findNode check with
  // 0 confirms.
  dtNodePool pool(16, 8);
  dtNode* a = pool.getNode(ref_of(1, 3, 7));
  ASSERT_NE(a, nullptr);
  a->total = 42.0f;
  EXPECT_EQ(pool.getNode(ref_of(1, 3, 7)), a);
  EXPECT_EQ(pool.findNode(ref_of(1, 3, 7), 0), a);
  EXPECT_EQ(pool.getNodeCount(), 1);

  // A node is keyed by reference and state together, so state 2 gets a separate node while state 1
  // has none.
  dtNode* other_state = pool.getNode(ref_of(1, 3, 7), 2);
  ASSERT_NE(other_state, nullptr);
  EXPECT_NE(other_state, a);
  EXPECT_EQ(other_state->state, 2u);
  EXPECT_EQ(pool.findNode(ref_of(1, 3, 7), 1), nullptr);
  EXPECT_EQ(pool.getNodeCount(), 2);
}

TEST(NodePool, NewNodeStartsCleared) {
  dtNodePool pool(4, 4);
  dtNode* n = pool.getNode(99, 1);
  ASSERT_NE(n, nullptr);
  n->flags = DT_NODE_CLOSED;
  n->pidx = 3;
  n->cost = 5;
  n->total = 6;
  // After clear, the next getNode must return a node with every search field reset and only id and
  // state set.
  pool.clear();
  dtNode* again = pool.getNode(99, 1);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->flags, 0u);
  EXPECT_EQ(again->pidx, 0u);
  EXPECT_EQ(again->cost, 0.0f);
  EXPECT_EQ(again->total, 0.0f);
  EXPECT_EQ(again->id, 99u);
  EXPECT_EQ(again->state, 1u);
}

TEST(NodePool, FindNodesReturnsEveryStateOfAReference) {
  dtNodePool pool(16, 4);
  const dtPolyRef ref = ref_of(2, 5, 11);
  std::set<dtNode*> expected;
  // One node per state for ref, plus two decoys that differ only in polygon or salt bits.
  for (unsigned char s = 0; s < DT_MAX_STATES_PER_NODE; ++s) expected.insert(pool.getNode(ref, s));
  pool.getNode(ref_of(2, 5, 12));
  pool.getNode(ref_of(3, 5, 11));

  dtNode* found[8] = {};
  const unsigned int n = pool.findNodes(ref, found, 8);
  ASSERT_EQ(n, static_cast<unsigned int>(DT_MAX_STATES_PER_NODE));
  EXPECT_EQ(std::set<dtNode*>(found, found + n), expected);

  // With room for 2, only 2 are written and 2 is returned, not the total.
  EXPECT_EQ(pool.findNodes(ref, found, 2), 2u);
  EXPECT_EQ(pool.findNodes(ref_of(9, 9, 9), found, 8), 0u);
}

TEST(NodePool, RunsOutOfNodesAndRecoversAfterClear) {
  dtNodePool pool(8, 4);
  std::vector<dtNode*> nodes;
  // Fills all 8 nodes with distinct references, so a ninth new reference gets null.
  for (unsigned int i = 0; i < 8; ++i) nodes.push_back(pool.getNode(ref_of(1, i, i)));
  for (dtNode* n : nodes) ASSERT_NE(n, nullptr);
  EXPECT_EQ(pool.getNode(ref_of(1, 100, 0)), nullptr);
  // Nodes already held stay reachable when the pool is full.
  EXPECT_EQ(pool.getNode(ref_of(1, 3, 3)), nodes[3]);
  EXPECT_EQ(pool.getNodeCount(), 8);

  pool.clear();
  EXPECT_EQ(pool.getNodeCount(), 0);
  EXPECT_EQ(pool.findNode(ref_of(1, 3, 3), 0), nullptr);
  // After clear the whole capacity is free again.
  EXPECT_NE(pool.getNode(ref_of(1, 100, 0)), nullptr);
}

TEST(NodePool, IndexRoundTripsWithZeroAsNone) {
  dtNodePool pool(32, 16);
  // Index 0 stands for no node, so indices start at 1: the i-th node gets i + 1.
  EXPECT_EQ(pool.getNodeIdx(nullptr), 0u);
  EXPECT_EQ(pool.getNodeAtIdx(0), nullptr);
  for (unsigned int i = 0; i < 32; ++i) {
    dtNode* n = pool.getNode(ref_of(i, i, i));
    ASSERT_NE(n, nullptr);
    const unsigned int idx = pool.getNodeIdx(n);
    EXPECT_EQ(idx, i + 1);
    EXPECT_EQ(pool.getNodeAtIdx(idx), n);
  }
}

TEST(NodePool, LargestPoolKeepsEveryReferenceApart) {
  // 65535 is the largest pool a query accepts: the last index must not be
  // mistaken for the end of a hash chain.
  const int max_nodes = 65535;
  // 16384 buckets for 65535 nodes, so chains average about four nodes.
  dtNodePool pool(max_nodes, 16384);
  ASSERT_EQ(pool.getMaxNodes(), max_nodes);
  for (int i = 0; i < max_nodes; ++i) {
    // References vary in tile (0 to 65) and polygon (0 to 999) under one salt.
    dtNode* n = pool.getNode(ref_of(7, static_cast<unsigned int>(i / 1000), static_cast<unsigned int>(i % 1000)));
    ASSERT_NE(n, nullptr) << i;
    n->total = static_cast<float>(i);
  }
  // The pool is full, so a new reference gets null.
  EXPECT_EQ(pool.getNode(ref_of(8, 0, 0)), nullptr);
  // Every 97th node must still carry its own total, so no lookup landed on another node.
  for (int i = 0; i < max_nodes; i += 97) {
    dtNode* n = pool.findNode(ref_of(7, static_cast<unsigned int>(i / 1000), static_cast<unsigned int>(i % 1000)), 0);
    ASSERT_NE(n, nullptr) << i;
    EXPECT_EQ(n->total, static_cast<float>(i));
  }
}

void* failing_alloc(size_t, dtAllocHint) { return nullptr; }
void* plain_alloc(size_t size, dtAllocHint) { return std::malloc(size); }
void plain_free(void* p) { std::free(p); }

TEST(NodePool, FailedAllocationLeavesAnEmptyUsablePool) {
  // Both objects are built while every allocation fails; the working allocator is put back before
  // they are used or destroyed.
  dtAllocSetCustom(failing_alloc, plain_free);
  dtNodePool pool(64, 32);
  dtNodeQueue queue(64);
  dtAllocSetCustom(plain_alloc, plain_free);

  // A pool whose storage failed reports capacity 0 and answers every request with null.
  EXPECT_EQ(pool.getMaxNodes(), 0);
  EXPECT_EQ(pool.getNode(5), nullptr);
  EXPECT_EQ(pool.findNode(5, 0), nullptr);
  pool.clear();
  EXPECT_EQ(queue.getCapacity(), 0);
  EXPECT_TRUE(queue.empty());
}

TEST(NodeQueue, PopsInOrderOfTotalCost) {
  // A fixed seed gives the same totals on every run.
  std::mt19937 rng(1234);
  std::uniform_real_distribution<float> cost(0.0f, 100.0f);
  const int count = 500;
  dtNodePool pool(count, 128);
  dtNodeQueue queue(count);
  EXPECT_EQ(queue.getCapacity(), count);
  EXPECT_TRUE(queue.empty());

  std::vector<float> totals;
  for (int i = 0; i < count; ++i) {
    dtNode* n = pool.getNode(static_cast<dtPolyRef>(i + 1));
    n->total = cost(rng);
    totals.push_back(n->total);
    queue.push(n);
  }
  std::sort(totals.begin(), totals.end());
  // Each pop must yield the next smallest total, and top must agree with it.
  for (float expected : totals) {
    ASSERT_FALSE(queue.empty());
    EXPECT_EQ(queue.top()->total, expected);
    EXPECT_EQ(queue.pop()->total, expected);
  }
  EXPECT_TRUE(queue.empty());
}

// The heap grows as nodes are pushed; these sizes sit at and around the
// points where it does, up to the largest pool a query accepts.
TEST(NodeQueue, HoldsAsManyNodesAsItsCapacityAndPopsThemInOrder) {
  for (const int capacity : {1, 2, 63, 64, 65, 127, 128, 129, 1000, 65535}) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    std::mt19937 rng(static_cast<unsigned>(capacity));
    std::uniform_real_distribution<float> cost(0.0f, 100.0f);
    dtNodePool pool(capacity, 1024);
    dtNodeQueue queue(capacity);
    ASSERT_EQ(queue.getCapacity(), capacity);
    std::vector<dtNode*> nodes;
    for (int i = 0; i < capacity; ++i) {
      dtNode* n = pool.getNode(static_cast<dtPolyRef>(i + 1));
      ASSERT_NE(n, nullptr);
      n->total = cost(rng);
      queue.push(n);
      nodes.push_back(n);
    }
    // The node pushed last, lowered, must rise to the top.
    nodes.back()->total = -1.0f;
    // modify restores heap order after a node's total drops.
    queue.modify(nodes.back());
    ASSERT_EQ(queue.top(), nodes.back());
    std::vector<float> totals;
    for (const dtNode* n : nodes) totals.push_back(n->total);
    std::sort(totals.begin(), totals.end());
    for (const float expected : totals) {
      ASSERT_FALSE(queue.empty());
      ASSERT_EQ(queue.pop()->total, expected);
    }
    EXPECT_TRUE(queue.empty());
  }
}

// A push that needs more room than can be had cannot report it through
// Detour's interface: it throws, and the queue can still be destroyed.
TEST(NodeQueue, PushThatCannotGrowThrowsBadAlloc) {
  dtNodePool pool(200, 64);
  dtNodeQueue queue(200);
  ASSERT_EQ(queue.getCapacity(), 200);
  int pushed = 0;
  dtAllocSetCustom(failing_alloc, plain_free);
  try {
    // The counter increments only after a push returns, so when the throw ends the loop, pushed is
    // the number of nodes that went in.
    for (; pushed < 200; ++pushed) {
      dtNode* n = pool.getNode(static_cast<dtPolyRef>(pushed + 1));
      n->total = static_cast<float>(pushed);
      queue.push(n);
    }
  } catch (const std::bad_alloc&) {
  }
  // The plain allocator goes back before the queue is destroyed.
  dtAllocSetCustom(plain_alloc, plain_free);
  // Some pushes fit without growing, and the last of the 200 never went in.
  EXPECT_GT(pushed, 0);
  EXPECT_LT(pushed, 200);
}

TEST(NodeQueue, ModifyRaisesALoweredNode) {
  dtNodePool pool(16, 8);
  dtNodeQueue queue(16);
  std::vector<dtNode*> nodes;
  for (int i = 0; i < 10; ++i) {
    dtNode* n = pool.getNode(static_cast<dtPolyRef>(i + 1));
    n->total = static_cast<float>(10 + i);
    queue.push(n);
    nodes.push_back(n);
  }
  // Node 7 had total 17; lowered to 1 it must reach the top.
  nodes[7]->total = 1.0f;
  queue.modify(nodes[7]);
  EXPECT_EQ(queue.top(), nodes[7]);

  // Interleaved pushes and pops keep the order.
  EXPECT_EQ(queue.pop(), nodes[7]);
  dtNode* extra = pool.getNode(100);
  extra->total = 10.5f;
  queue.push(extra);
  // Totals 10 to 19 without the popped 17, plus the pushed 10.5.
  const std::vector<float> expected = {10, 10.5f, 11, 12, 13, 14, 15, 16, 18, 19};
  for (float e : expected) EXPECT_EQ(queue.pop()->total, e);
  EXPECT_TRUE(queue.empty());

  // clear empties the queue even with a node in it.
  queue.push(extra);
  queue.clear();
  EXPECT_TRUE(queue.empty());
}

}  // namespace
