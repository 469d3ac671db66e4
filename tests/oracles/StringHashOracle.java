// SPDX-License-Identifier: MIT
// Java's String.hashCode of each key of standard input, one key a line in
// hexadecimal, decoded as new String(bytes, UTF_8) decodes it; one decimal
// int a line.
import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;

public class StringHashOracle {
  public static void main(String[] args) throws Exception {
    BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.US_ASCII));
    StringBuilder out = new StringBuilder();
    for (String line; (line = in.readLine()) != null; ) {
      byte[] key = new byte[line.length() / 2];
      for (int i = 0; i < key.length; i++) {
        key[i] = (byte) Integer.parseInt(line.substring(2 * i, 2 * i + 2), 16);
      }
      out.append(new String(key, StandardCharsets.UTF_8).hashCode()).append('\n');
    }
    System.out.print(out);
  }
}
