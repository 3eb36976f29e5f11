#!/usr/bin/perl
# The listing conversion as an operator might script it in Perl, for the
# benchmark (perl -i.BAK convert.pl LISTING): same rules, same bytes as
# veskor for listings without a Ctrl-Z.
use strict;
use warnings;
binmode STDIN;
binmode STDOUT;
our $seen;
BEGIN { $seen = 0; }
while (my $line = <>) {
  $line =~ tr/\r//d;
  my $out = '';
  # DOS read at most 119 bytes at a time; each piece follows the rules alone.
  while (length $line) {
    my $chunk = substr($line, 0, 119, '');
    if (substr($chunk, 0, 4) eq '    ') {
      $chunk =~ tr/A-Z/a-z/ if $seen;
    } else {
      $seen = 1 if !$seen && length($chunk) >= 31 && substr($chunk, 23, 8) =~ /\A[0-9][0-9]-[0-9][0-9]-[0-9][0-9]\z/;
      substr($chunk, 34) =~ tr/A-Z/a-z/ if $seen && length($chunk) > 34;
    }
    $out .= $chunk;
  }
  $out =~ s/\n\z/\r\n/;
  print $out;
}
