// SPDX-License-Identifier: MIT
// java.util.HashMap from the JDK this runs on, fed a case's hashes
// (harness.h: the case file and the figures, one JSON line a case file
// named on the command line).
//
// Key i's hashCode is the low 32 bits of the case's i-th hash; its equals
// counts its calls, and it compares by its identity (i for key i, n + j for
// query j), which is the order the model breaks a tie between equal hashes
// by. Each lookup is a get of an equal key, not the same object, so that
// equals is called as a user's lookup calls it. The comparisons are those
// calls; the probes are read from the table itself, through reflection
// (run with --add-opens java.base/java.util=ALL-UNNAMED): for a hit, the
// key's place in its bin's list, or its depth in the bin's tree plus one;
// for a miss, the bin's nodes, or the nodes of the tree that
// TreeNode.find's descent reads, the root once.
import java.io.BufferedReader;
import java.io.IOException;
import java.lang.reflect.Field;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;

public final class HashMapHarness {
  static long equalsCalls = 0;

  static final class Key implements Comparable<Key> {
    final int hash;
    final long id;

    Key(int hash, long id) {
      this.hash = hash;
      this.id = id;
    }

    @Override
    public int hashCode() {
      return hash;
    }

    @Override
    public boolean equals(Object other) {
      ++equalsCalls;
      return other instanceof Key && ((Key) other).id == id;
    }

    @Override
    public int compareTo(Key other) {
      return Long.compare(id, other.id);
    }
  }

  static final class Case {
    long capacity;
    List<Integer> keys = new ArrayList<>();
    List<Integer> queries = new ArrayList<>();
  }

  // The figures of one kind of lookup, as harness.h's LookupTally writes them.
  static final class Tally {
    final TreeMap<Long, Long> lengths = new TreeMap<>();
    long probes = 0, comparisons = 0, count = 0;

    void add(long p, long c) {
      lengths.merge(p, 1L, Long::sum);
      probes += p;
      comparisons += c;
      ++count;
    }

    String json() {
      long p99 = 0, max = 0, below = 0;
      boolean found = false;
      for (Map.Entry<Long, Long> e : lengths.entrySet()) {
        below += e.getValue();
        if (!found && (double) below >= 0.99 * (double) count) {
          p99 = e.getKey();
          found = true;
        }
        max = e.getKey();
      }
      if (p99 == 0 && max != 0) p99 = 1;
      final double n = count;
      return "{\"count\": " + count + ", \"mean_probes\": " + (count == 0 ? 0.0 : probes / n)
          + ", \"mean_comparisons\": " + (count == 0 ? 0.0 : comparisons / n) + ", \"p99\": "
          + p99 + ", \"max\": " + max + "}";
    }
  }

  static Field field(String type, String name) throws ReflectiveOperationException {
    final Field f = Class.forName("java.util.HashMap$" + type).getDeclaredField(name);
    f.setAccessible(true);
    return f;
  }

  static final Field TABLE;
  static final Field HASH, KEY, NEXT, PARENT, LEFT, RIGHT;
  static final Class<?> TREE_NODE;

  static {
    try {
      TABLE = HashMap.class.getDeclaredField("table");
      TABLE.setAccessible(true);
      HASH = field("Node", "hash");
      KEY = field("Node", "key");
      NEXT = field("Node", "next");
      PARENT = field("TreeNode", "parent");
      LEFT = field("TreeNode", "left");
      RIGHT = field("TreeNode", "right");
      TREE_NODE = Class.forName("java.util.HashMap$TreeNode");
    } catch (ReflectiveOperationException e) {
      throw new ExceptionInInitializerError(e);
    }
  }

  static Case read(String path) throws IOException {
    final Case c = new Case();
    try (BufferedReader in = Files.newBufferedReader(Paths.get(path))) {
      String line;
      List<Integer> into = null;
      long left = 0;
      while ((line = in.readLine()) != null) {
        line = line.trim();
        if (line.isEmpty()) continue;
        if (left > 0) {
          into.add((int) Long.parseUnsignedLong(line, 16));
          --left;
          continue;
        }
        final String[] word = line.split("\\s+");
        switch (word[0]) {
          case "capacity":
            c.capacity = Long.parseLong(word[1]);
            break;
          case "keys":
          case "queries":
            into = word[0].equals("keys") ? c.keys : c.queries;
            left = Long.parseLong(word[1]);
            break;
          default:
            break;  // the model's name and its parameters
        }
      }
      if (left > 0) throw new IOException(path + ": short hash list");
    }
    return c;
  }

  static int spread(int h) {
    return h ^ (h >>> 16);
  }

  static String run(Case c) throws ReflectiveOperationException {
    final HashMap<Key, Long> map =
        c.capacity == 0 ? new HashMap<>() : new HashMap<>((int) c.capacity);
    final int n = c.keys.size();
    for (int i = 0; i < n; ++i) {
      if (map.put(new Key(c.keys.get(i), i), (long) i) != null) {
        throw new IllegalStateException("a key went in twice");
      }
    }
    final Object[] table = (Object[]) TABLE.get(map);
    final int bins = table == null ? 0 : table.length;

    final List<Long> chains = new ArrayList<>();
    long trees = 0;
    for (int b = 0; b < bins; ++b) {
      int size = 0;
      for (Object e = table[b]; e != null; e = NEXT.get(e)) ++size;
      while (chains.size() <= size) chains.add(0L);
      chains.set(size, chains.get(size) + 1);
      if (TREE_NODE.isInstance(table[b])) ++trees;
    }

    final Tally hit = new Tally();
    for (int i = 0; i < n; ++i) {
      final Key k = new Key(c.keys.get(i), i);
      equalsCalls = 0;
      final Long found = map.get(k);
      final long compared = equalsCalls;
      if (found == null || found != i) throw new IllegalStateException("a key was lost");
      hit.add(hitProbes(table[spread(k.hash) & (bins - 1)], i), compared);
    }
    final Tally miss = new Tally();
    for (int j = 0; j < c.queries.size(); ++j) {
      final Key k = new Key(c.queries.get(j), (long) n + j);
      equalsCalls = 0;
      if (map.get(k) != null) throw new IllegalStateException("an absent key was found");
      final long compared = equalsCalls;
      miss.add(bins == 0 ? 0 : missProbes(table[spread(k.hash) & (bins - 1)], k), compared);
    }

    final StringBuilder out = new StringBuilder();
    out.append("{\"capacity\": ").append(bins).append(", \"keys\": ").append(map.size());
    out.append(", \"hit\": ").append(hit.json()).append(", \"miss\": ").append(miss.json());
    out.append(", \"chains\": ").append(chains.toString());
    out.append(", \"hard_limit\": ").append(trees).append("}");
    return out.toString();
  }

  // The nodes a get of key `id` reads in the bin from `first`: its place in
  // the list, or its depth in the tree plus one.
  static long hitProbes(Object first, long id) throws ReflectiveOperationException {
    if (TREE_NODE.isInstance(first)) {
      for (Object e = first; e != null; e = NEXT.get(e)) {
        if (((Key) KEY.get(e)).id != id) continue;
        long depth = 1;
        for (Object p = PARENT.get(e); p != null; p = PARENT.get(p)) ++depth;
        return depth;
      }
    } else {
      long place = 0;
      for (Object e = first; e != null; e = NEXT.get(e)) {
        ++place;
        if (((Key) KEY.get(e)).id == id) return place;
      }
    }
    throw new IllegalStateException("a key is not in its bin");
  }

  // The nodes a get of the absent key k reads in the bin from `first`: the
  // whole list, or TreeNode.find's descent from the root (the first node),
  // whose keys all compare with k by their identities.
  static long missProbes(Object first, Key k) throws ReflectiveOperationException {
    long probes = 0;
    if (!TREE_NODE.isInstance(first)) {
      for (Object e = first; e != null; e = NEXT.get(e)) ++probes;
      return probes;
    }
    if (PARENT.get(first) != null) throw new IllegalStateException("a tree's root is not first");
    final int h = spread(k.hash);
    for (Object p = first; p != null; ) {
      ++probes;
      final int ph = HASH.getInt(p);
      final Object pl = LEFT.get(p), pr = RIGHT.get(p);
      if (ph > h) {
        p = pl;
      } else if (ph < h) {
        p = pr;
      } else if (pl == null) {
        p = pr;
      } else if (pr == null) {
        p = pl;
      } else {
        p = k.compareTo((Key) KEY.get(p)) < 0 ? pl : pr;
      }
    }
    return probes;
  }

  public static void main(String[] args) {
    int status = 0;
    for (String path : args) {
      String line;
      try {
        line = run(read(path));
      } catch (Exception e) {
        line = "{\"error\": \"" + e.toString().replace('"', '\'') + "\"}";
        status = 1;
      }
      System.out.println(line);
      System.out.flush();
    }
    System.exit(status);
  }
}
