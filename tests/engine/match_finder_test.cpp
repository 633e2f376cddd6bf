// Match finder: the listed insert and remove cases on hand-made windows, and
// a randomised check of the trees and of every reported match against a
// brute-force search.
#include "engine/match_finder.h"

#include "test_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr unsigned RootOf(uint8_t b) { return WindowSize + 1 + b; }

struct Finder {
    std::unique_ptr<WorkArea> w = std::make_unique<WorkArea>();
    Finder() {
        std::memset(w->window, 0, sizeof w->window);
        ResetTrees(*w);
    }
    void Put(unsigned pos, const char* text) { std::memcpy(w->window + pos, text, std::strlen(text)); }
    void Insert(unsigned r) { InsertString(*w, r); }
    void Remove(unsigned p) { RemoveString(*w, p); }
    bool InTree(unsigned p) const { return w->treeParent[p] != Nil; }
};

// Offsets 1..59 agree up to this offset (60 for all of them).
unsigned Agreement(const WorkArea& w, unsigned a, unsigned b) {
    for (unsigned k = 1; k < LookaheadSize; ++k)
        if (w.window[a + k] != w.window[b + k]) return k;
    return LookaheadSize;
}

int CompareStrings(const WorkArea& w, unsigned a, unsigned b) {
    const unsigned k = Agreement(w, a, b);
    if (k == LookaheadSize) return 0;
    return w.window[a + k] < w.window[b + k] ? -1 : 1;
}

// Walks every tree: links agree both ways, each tree holds only positions of
// its first byte in strictly increasing order, and exactly the positions
// whose parent entry is not Nil are reachable. Returns "" when all holds.
std::string CheckTrees(const WorkArea& w) {
    std::vector<unsigned> seen(WindowSize, 0);
    for (unsigned b = 0; b < 256; ++b) {
        const unsigned root = w.treeRight[RootOf(static_cast<uint8_t>(b))];
        if (root == Nil) continue;
        if (w.treeParent[root] != RootOf(static_cast<uint8_t>(b))) return "root of tree " + std::to_string(b) + " has a wrong parent";
        std::vector<unsigned> order;
        std::vector<unsigned> stack;
        unsigned p = root;
        while (p != Nil || !stack.empty()) {  // in-order walk
            while (p != Nil) {
                if (p >= WindowSize || ++seen[p] > 1) return "position reached twice or out of range";
                stack.push_back(p);
                const unsigned l = w.treeLeft[p];
                if (l != Nil && w.treeParent[l] != p) return "parent link of " + std::to_string(l);
                p = l;
            }
            p = stack.back();
            stack.pop_back();
            if (w.window[p] != b) return "position " + std::to_string(p) + " in the wrong tree";
            order.push_back(p);
            const unsigned r = w.treeRight[p];
            if (r != Nil && w.treeParent[r] != p) return "parent link of " + std::to_string(r);
            p = r;
        }
        for (size_t i = 1; i < order.size(); ++i)
            if (CompareStrings(w, order[i - 1], order[i]) >= 0)
                return "tree " + std::to_string(b) + " out of order at " + std::to_string(order[i]);
    }
    for (unsigned p = 0; p < WindowSize; ++p)
        if ((w.treeParent[p] != Nil) != (seen[p] == 1)) return "membership mark of " + std::to_string(p) + " wrong";
    return "";
}

TEST(MatchFinder, InsertIntoAnEmptyTree) {
    Finder f;
    f.Put(100, "xyzw");
    f.w->matchDistance = 1234;
    f.Insert(100);
    EXPECT_EQ(f.w->treeParent[100], RootOf('x'));
    EXPECT_EQ(f.w->treeRight[RootOf('x')], 100);
    EXPECT_EQ(f.w->matchLength, 0);
    EXPECT_EQ(f.w->matchDistance, 1234);
    EXPECT_EQ(CheckTrees(*f.w), "");
}

// Positions r - 1 .. r + 59 hold one byte value: r agrees with r - 1 in all
// 60 bytes, at distance 0, and takes its place.
TEST(MatchFinder, SixtyByteAgreementDisplacesTheOlderPosition) {
    Finder f;
    const unsigned r = 500;
    std::memset(f.w->window + r - 1, 'q', 61);
    f.Put(r + 60, "Z");
    f.Put(700, "qqqA");  // a smaller string below the run, so r - 1 has a child
    f.Insert(r - 1);
    f.Insert(700);
    ASSERT_EQ(f.w->treeParent[700], r - 1);
    f.Insert(r);
    EXPECT_EQ(f.w->matchLength, 60);
    EXPECT_EQ(f.w->matchDistance, 0);
    EXPECT_FALSE(f.InTree(r - 1));
    EXPECT_EQ(f.w->treeRight[RootOf('q')], r);
    EXPECT_EQ(f.w->treeParent[r], RootOf('q'));
    EXPECT_EQ(f.w->treeParent[700], r);
    EXPECT_EQ(CheckTrees(*f.w), "");
}

// The bytes after offset 59 take no part.
TEST(MatchFinder, SixtyByteAgreementIgnoresWhatFollows) {
    Finder f;
    const std::string s = "k" + std::string(58, 'm') + "n";
    f.Put(1000, (s + "A").c_str());
    f.Put(2000, (s + "B").c_str());
    f.Insert(1000);
    f.Insert(2000);
    EXPECT_EQ(f.w->matchLength, 60);
    EXPECT_EQ(f.w->matchDistance, 999);
    EXPECT_FALSE(f.InTree(1000));
    EXPECT_EQ(CheckTrees(*f.w), "");
}

TEST(MatchFinder, TwoAgreeingBytesAreNoMatch) {
    Finder f;
    f.Put(10, "abX");
    f.Put(20, "abY");
    f.Insert(10);
    f.w->matchDistance = 777;
    f.Insert(20);
    EXPECT_EQ(f.w->matchLength, 0);
    EXPECT_EQ(f.w->matchDistance, 777);
    // Three agreeing bytes are one.
    f.Put(30, "abXq");
    f.Insert(30);
    EXPECT_EQ(f.w->matchLength, 3);
    EXPECT_EQ(f.w->matchDistance, 30 - 10 - 1);
}

// Two positions on the walk agree equally long with the new one: the nearer
// wins whichever the walk meets first. The walk meets the first inserted
// (the root) first and the second after it.
TEST(MatchFinder, EqualAgreementPicksTheSmallerDistance) {
    struct Case {
        unsigned first, second;
    } const cases[] = {{100, 3000}, {3000, 100}};
    for (const Case& c : cases) {
        Finder f;
        f.Put(c.first, "babcdeA");
        f.Put(c.second, "babcdeM");
        f.Put(3500, "babcdeZ");
        f.Insert(c.first);
        f.Insert(c.second);
        ASSERT_EQ(f.w->treeParent[c.second], c.first);
        f.Insert(3500);
        EXPECT_EQ(f.w->matchLength, 6);
        EXPECT_EQ(f.w->matchDistance, 3500 - 3000 - 1) << "first inserted " << c.first;
    }
}

// A longer agreement deeper in the walk beats a nearer, shorter one met
// first, and the distance wraps around the ring.
TEST(MatchFinder, LongestAgreementWinsAndDistanceWraps) {
    Finder f;
    f.Put(4090, "pqrsAAAB");  // runs on into the tail, as the ring's end does
    f.Put(4000, "pqrsAAAC1");
    f.Put(5, "pqrsAAAC2");
    f.Insert(4090);
    f.Insert(4000);
    f.Insert(5);
    EXPECT_EQ(f.w->matchLength, 8);
    EXPECT_EQ(f.w->matchDistance, (5 + WindowSize - 4000) - 1);
    EXPECT_EQ(CheckTrees(*f.w), "");
}

TEST(MatchFinder, RemovingAPositionInNoTreeChangesNothing) {
    Finder f;
    f.Put(10, "abcd");
    f.Put(20, "abce");
    f.Insert(10);
    f.Insert(20);
    f.Remove(20);
    const auto before = std::make_unique<WorkArea>(*f.w);
    f.Remove(20);   // already removed
    f.Remove(300);  // never added
    EXPECT_EQ(std::memcmp(before->treeLeft, f.w->treeLeft, sizeof before->treeLeft), 0);
    EXPECT_EQ(std::memcmp(before->treeRight, f.w->treeRight, sizeof before->treeRight), 0);
    EXPECT_EQ(std::memcmp(before->treeParent, f.w->treeParent, sizeof before->treeParent), 0);
    EXPECT_EQ(CheckTrees(*f.w), "");
}

// Tree of first byte 'r', smaller side first:
//   M(50): D(10), T(60)
//   D(10): B(20), G(30)
//   G(30): F(40), -
// Removing the root M: its in-order predecessor G becomes the root, G's
// smaller child F takes G's old place.
TEST(MatchFinder, RemovingARootWithTwoSubtrees) {
    Finder f;
    f.Put(50, "rM");
    f.Put(10, "rD");
    f.Put(60, "rT");
    f.Put(20, "rB");
    f.Put(30, "rG");
    f.Put(40, "rF");
    for (const unsigned p : {50u, 10u, 60u, 20u, 30u, 40u}) f.Insert(p);
    ASSERT_EQ(f.w->treeLeft[30], 40);
    f.Remove(50);
    EXPECT_FALSE(f.InTree(50));
    EXPECT_EQ(f.w->treeRight[RootOf('r')], 30);
    EXPECT_EQ(f.w->treeParent[30], RootOf('r'));
    EXPECT_EQ(f.w->treeLeft[30], 10);
    EXPECT_EQ(f.w->treeRight[30], 60);
    EXPECT_EQ(f.w->treeRight[10], 40);
    EXPECT_EQ(f.w->treeParent[40], 10);
    EXPECT_EQ(CheckTrees(*f.w), "");
}

// Removing D, whose smaller child B has no greater child: B takes D's place
// with D's greater subtree.
TEST(MatchFinder, RemovingANodeWhoseSmallerChildHasNoGreaterChild) {
    Finder f;
    f.Put(50, "rM");
    f.Put(10, "rD");
    f.Put(20, "rB");
    f.Put(30, "rG");
    f.Put(25, "rA");
    for (const unsigned p : {50u, 10u, 20u, 30u, 25u}) f.Insert(p);
    f.Remove(10);
    EXPECT_EQ(f.w->treeLeft[50], 20);
    EXPECT_EQ(f.w->treeParent[20], 50);
    EXPECT_EQ(f.w->treeRight[20], 30);
    EXPECT_EQ(f.w->treeParent[30], 20);
    EXPECT_EQ(f.w->treeLeft[20], 25);
    EXPECT_EQ(CheckTrees(*f.w), "");
}

TEST(MatchFinder, RemovingLeavesAndOneChildNodes) {
    Finder f;
    f.Put(50, "rM");
    f.Put(60, "rT");
    f.Put(70, "rW");
    f.Put(80, "rC");
    for (const unsigned p : {50u, 60u, 70u, 80u}) f.Insert(p);
    f.Remove(60);  // only a greater child
    EXPECT_EQ(f.w->treeRight[50], 70);
    EXPECT_EQ(f.w->treeParent[70], 50);
    f.Remove(80);  // a leaf on the smaller side
    EXPECT_EQ(f.w->treeLeft[50], Nil);
    f.Remove(50);  // root with only a greater child
    EXPECT_EQ(f.w->treeRight[RootOf('r')], 70);
    EXPECT_EQ(f.w->treeParent[70], RootOf('r'));
    f.Remove(70);
    EXPECT_EQ(f.w->treeRight[RootOf('r')], Nil);
    EXPECT_EQ(CheckTrees(*f.w), "");
}

// A window of few distinct bytes with copied stretches, so agreements of
// every length up to 60 occur, and positions near the ring's end whose
// strings run into the tail. Positions go in and out at random; every
// insert must report the longest agreement in its tree (the walk passes the
// new string's neighbours in order, where the longest one lies), with a
// distance that names a position of that agreement, and the trees must stay
// well formed.
TEST(MatchFinder, RandomInsertsAndRemovesAgreeWithBruteForce) {
    for (const uint64_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        Finder f;
        WorkArea& w = *f.w;
        Lcg r(seed);
        const unsigned alphabet = 2 + static_cast<unsigned>(seed);
        for (unsigned i = 0; i < sizeof w.window; ++i) w.window[i] = static_cast<uint8_t>('a' + r.Below(alphabet));
        for (int k = 0; k < 60; ++k) {  // long copies
            const unsigned from = r.Below(4000), to = r.Below(4000), len = 20 + r.Below(100);
            for (unsigned i = 0; i < len && to + i < sizeof w.window && from + i < sizeof w.window; ++i)
                w.window[to + i] = w.window[from + i];
        }
        std::vector<unsigned> members;
        for (int step = 0; step < 20000; ++step) {
            if (!members.empty() && r.Below(3) == 0) {
                const size_t i = r.Below(static_cast<uint32_t>(members.size()));
                f.Remove(members[i]);
                members[i] = members.back();
                members.pop_back();
                continue;
            }
            const unsigned p = r.Below(WindowSize);
            if (f.InTree(p)) continue;
            unsigned best = 0, sixtyAt = Nil;
            for (const unsigned q : members) {
                if (w.window[q] != w.window[p]) continue;
                const unsigned a = Agreement(w, p, q);
                if (a > best) best = a;
                if (a == LookaheadSize) sixtyAt = q;
            }
            w.matchDistance = 0xBEEF;
            f.Insert(p);
            if (best < 3) {
                ASSERT_EQ(w.matchLength, 0) << "step " << step;
                ASSERT_EQ(w.matchDistance, 0xBEEF);
            } else {
                ASSERT_EQ(w.matchLength, best) << "step " << step;
                const unsigned q = (p - w.matchDistance - 1) & WindowMask;
                ASSERT_EQ(w.window[q], w.window[p]);
                ASSERT_EQ(Agreement(w, p, q), best) << "step " << step;
            }
            if (sixtyAt != Nil) {
                ASSERT_EQ(w.matchDistance, ((p - sixtyAt) & WindowMask) - 1);
                ASSERT_FALSE(f.InTree(sixtyAt));
                std::erase(members, sixtyAt);
            }
            members.push_back(p);
            if (step % 499 == 0) {
                ASSERT_EQ(CheckTrees(w), "") << "step " << step;
            }
        }
        EXPECT_EQ(CheckTrees(w), "");
    }
}

// The encoder's steps over input with repeats at many distances, some longer
// than the look-ahead, runs of one byte, and plain stretches between them:
// inserting with the repeat hint finds the same match and leaves the same
// link arrays, entry for entry, as the walk alone. The hint is tried at the
// start of each repeat, at its end, past a removed position and into
// another tree.
TEST(MatchFinder, TheRepeatHintGivesTheWalksResultAndTrees) {
    Lcg r(42);
    std::vector<uint8_t> input;
    for (const unsigned period : {1u, 2u, 7u, 59u, 60u, 61u, 300u, 4000u, 3u, 1u}) {
        for (unsigned i = 0; i < 500; ++i) input.push_back(static_cast<uint8_t>('a' + r.Below(6)));
        const size_t from = input.size() - std::min<size_t>(period, input.size());
        for (unsigned i = 0; i < 2000; ++i) input.push_back(input[from + i % period]);
    }
    Finder walk, hinted;
    for (Finder* f : {&walk, &hinted}) {
        std::memset(f->w->window, ' ', InitialWindowFill);
        std::memcpy(f->w->window + InitialWindowFill, input.data(), LookaheadSize);
    }
    RepeatHint hint;
    unsigned repeats = 0;
    for (size_t step = 1; step + LookaheadSize <= input.size(); ++step) {
        const unsigned oldest = static_cast<unsigned>(step - 1) & WindowMask;
        const unsigned newest = (oldest + InitialWindowFill + 1) & WindowMask;
        for (Finder* f : {&walk, &hinted}) {
            f->Remove(oldest);
            f->w->window[oldest] = input[step + LookaheadSize - 1];
            if (oldest < LookaheadSize - 1) f->w->window[WindowSize + oldest] = input[step + LookaheadSize - 1];
        }
        walk.Insert(newest);
        const unsigned before = hint.distancePlusOne;
        InsertString(*hinted.w, newest, hint);
        repeats += before != 0 && hint.distancePlusOne == before;
        ASSERT_EQ(hinted.w->matchLength, walk.w->matchLength) << "step " << step;
        if (walk.w->matchLength != 0) {
            ASSERT_EQ(hinted.w->matchDistance, walk.w->matchDistance) << "step " << step;
        }
        ASSERT_EQ(std::memcmp(hinted.w->treeLeft, walk.w->treeLeft, sizeof walk.w->treeLeft), 0) << "step " << step;
        ASSERT_EQ(std::memcmp(hinted.w->treeRight, walk.w->treeRight, sizeof walk.w->treeRight), 0);
        ASSERT_EQ(std::memcmp(hinted.w->treeParent, walk.w->treeParent, sizeof walk.w->treeParent), 0);
    }
    EXPECT_EQ(CheckTrees(*hinted.w), "");
    EXPECT_GT(repeats, 10000u);  // most steps were inside a repeat
}

}  // namespace
