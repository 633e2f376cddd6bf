#!/usr/bin/perl
# Watches DOSBox's text screen in Xvfb's frame buffer file (XWD) and types
# keys, step by step:
#
#   screen_watch.pl FRAMEBUFFER [--timeout SECONDS] STEP...
#     until:EXPR   waits until the perl expression EXPR holds; in it, $r[i]
#                  is how far text row i (0 to 24) reaches: the column after
#                  its last lit character, 0 for an empty row
#     key:KEYS     types KEYS (xdotool key names, e.g. a, F1, ctrl+c)
#     committed:DIR  waits until the game directory DIR (on the host) holds
#                  a journal with its commit record: the upgrade has passed
#                  its commit point and copies the new file into the game
#     mark         notes the time
#     elapsed      prints the seconds since the last mark
#
# Exit code 0 when every step was done, 1 when an until timed out (default
# after 60 s; the rows as they were are printed).
#
# Only the upper 14 of each character's 16 pixel lines count, so that the
# blinking cursor, drawn on the two lowest, never makes a row look written.
use strict;
use warnings;
use Time::HiRes qw(time sleep);

my $fb = shift @ARGV or die "usage: $0 FRAMEBUFFER [--timeout S] STEP...\n";
my $timeout = 60;
if (@ARGV >= 2 && $ARGV[0] eq '--timeout') { shift @ARGV; $timeout = shift @ARGV; }

open(my $in, '<:raw', $fb) or die "$fb: $!\n";

sub rows {
    seek($in, 0, 0);
    read($in, my $header, 100) == 100 or die "$fb: no XWD header\n";
    my @h = unpack('N25', $header);
    my ($header_size, $line_bytes, $colours) = ($h[0], $h[12], $h[19]);
    my $pixels = $header_size + $colours * 12;
    my @r;
    for my $row (0 .. 24) {
        seek($in, $pixels + $row * 16 * $line_bytes, 0);
        read($in, my $band, 14 * $line_bytes);
        my $reach = 0;
        for my $y (0 .. 13) {
            my $line = substr($band, $y * $line_bytes, 640 * 4);
            next unless $line =~ /[^\0][\0]*\z/;
            my $column = int($-[0] / 32) + 1;
            $reach = $column if $column > $reach;
        }
        push @r, $reach;
    }
    return @r;
}

my $mark = time;
for my $step (@ARGV) {
    if ($step =~ /^until:(.*)$/s) {
        my $expr = $1;
        my $test = eval "sub { my \@r = \@_; $expr }" or die "bad expression $expr: $@\n";
        my $end = time + $timeout;
        my @r;
        while (1) {
            @r = rows();
            last if $test->(@r);
            if (time > $end) {
                print STDERR "timed out waiting for $expr; rows: @r\n";
                exit 1;
            }
            sleep 0.005;
        }
    } elsif ($step =~ /^committed:(.+)$/) {
        my $dir = $1;
        my $end = time + $timeout;
        COMMIT: while (1) {
            opendir(my $d, $dir) or die "$dir: $!\n";
            for my $name (grep { /^TV_[A-Z0-9]{5}\.JNL$/i } readdir $d) {
                open(my $j, '<:raw', "$dir/$name") or next;
                read($j, my $tag, 4);
                close $j;
                last COMMIT if defined $tag && $tag eq "TVJ\x02";
            }
            closedir $d;
            if (time > $end) {
                print STDERR "timed out waiting for the commit record in $dir\n";
                exit 1;
            }
            sleep 0.002;
        }
    } elsif ($step =~ /^key:(.+)$/) {
        system('xdotool', 'key', $1) == 0 or die "xdotool key $1 failed\n";
    } elsif ($step eq 'mark') {
        $mark = time;
    } elsif ($step eq 'elapsed') {
        printf "%.3f\n", time - $mark;
    } else {
        die "unknown step $step\n";
    }
}
exit 0;
