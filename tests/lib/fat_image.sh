# FAT disk images for the DOSBox tests: made with mkfs.fat, filled and read
# from the host with mtools, mounted in DOSBox with its own FAT driver
# (imgmount), and checked with fsck.fat. Sourced, not run.
#
# Two kinds, by name:
#   floppy  a 1.44 MB floppy, FAT12, 512-byte clusters, DOSBox drive A:
#   disk    a 10 MB hard disk, one FAT16 partition from sector 63 (as DOS
#           partitions it), 2 KiB clusters, DOSBox drive D:
# Every helper takes the image's file; the kind is read from a file beside
# it (IMAGE.kind).

export MTOOLS_SKIP_CHECK=1 MTOOLS_NO_VFAT=1 MTOOLS_LOWER_CASE=0

# The hard disk's geometry: 512-byte sectors, 63 a track, 16 heads.
FAT_DISK_CYLINDERS=20
FAT_DISK_SECTORS=$((FAT_DISK_CYLINDERS * 16 * 63))
FAT_DISK_START=63
FAT_DISK_LENGTH=$(((FAT_DISK_SECTORS - FAT_DISK_START) / 8 * 8))

fat_kind() { cat "$1.kind"; }

# fat_make KIND IMAGE: an empty file system of that kind.
fat_make() {
    local kind=$1 image=$2
    rm -f "$image" "$image.part"
    case $kind in
        floppy) mkfs.fat -C -F 12 -n TARVIN "$image" 1440 >/dev/null || return ;;
        disk)
            mkfs.fat -C -F 16 -s 4 -h "$FAT_DISK_START" -n TARVIN "$image.part" $((FAT_DISK_LENGTH / 2)) \
                >/dev/null || return
            # The master boot record: one active FAT16 partition.
            perl -e 'my ($start, $length) = @ARGV;
                     print "\0" x 446, pack("C4 C4 V V", 0x80, 1, 1, 0, 0x06, 15, 63, 255, $start, $length),
                           "\0" x 48, "\x55\xAA", "\0" x (512 * ($start - 1));' \
                "$FAT_DISK_START" "$FAT_DISK_LENGTH" >"$image"
            cat "$image.part" >>"$image"
            rm -f "$image.part"
            truncate -s $((FAT_DISK_SECTORS * 512)) "$image" ;;
        *) echo "fat_make: no kind $kind" >&2; return 2 ;;
    esac
    echo "$kind" >"$image.kind"
}

# fat_drive IMAGE: the DOS drive letter it is mounted as.
fat_drive() { [ "$(fat_kind "$1")" = floppy ] && echo A || echo D; }

# fat_mount_line IMAGE: the DOSBox command that mounts it.
fat_mount_line() {
    if [ "$(fat_kind "$1")" = floppy ]; then
        echo "IMGMOUNT A $1 -t floppy"
    else
        echo "IMGMOUNT D $1 -t hdd -size 512,63,16,$FAT_DISK_CYLINDERS"
    fi
}

# mtools' name for the file system in IMAGE.
fat_mtools() {
    if [ "$(fat_kind "$1")" = floppy ]; then echo "$1"; else echo "$1@@$((FAT_DISK_START * 512))"; fi
}

fat_put() { mcopy -o -i "$(fat_mtools "$1")" "$2" "::$3"; }        # fat_put IMAGE FILE NAME
fat_get() { mcopy -n -o -i "$(fat_mtools "$1")" "::$2" "$3" 2>/dev/null; }  # fat_get IMAGE NAME FILE
fat_attrib() { mattrib -i "$(fat_mtools "$1")" "$2" "::$3"; }       # fat_attrib IMAGE +r|-r|... NAME

# fat_cluster IMAGE: bytes in a cluster.
fat_cluster() {
    minfo -i "$(fat_mtools "$1")" :: | awk '/^cluster size:/ { s = $3 } /^sector size:/ { b = $3 }
                                            END { print s * b }'
}

# fat_free IMAGE: the bytes free, as the file allocation table says.
fat_free() {
    mdir -i "$(fat_mtools "$1")" :: 2>/dev/null | awk '/bytes free/ { gsub(/[^0-9]/, ""); print }'
}

# fat_leave_free IMAGE BYTES: fills the disk with FILLER.BIN so that just
# BYTES (a multiple of the cluster) stay free.
fat_leave_free() {
    local image=$1 want=$2 free
    free=$(fat_free "$image")
    [ "$free" -ge "$want" ] || { echo "fat_leave_free: only $free bytes free" >&2; return 1; }
    head -c $((free - want)) /dev/zero >"$image.filler"
    [ "$free" -eq "$want" ] || fat_put "$image" "$image.filler" FILLER.BIN
    rm -f "$image.filler"
    [ "$(fat_free "$image")" -eq "$want" ] || { echo "fat_leave_free: not $want bytes free" >&2; return 1; }
}

fat_mkdir() { mmd -i "$(fat_mtools "$1")" "::$2"; }  # fat_mkdir IMAGE DIR

# fat_put_all IMAGE DIR FILE...: the files into DIR of the image ("" for
# the root), under their own names, in one go.
fat_put_all() {
    local image=$1 dir=$2
    shift 2
    mcopy -o -i "$(fat_mtools "$image")" "$@" "::$dir/"
}

# fat_manifest IMAGE: every file and directory on the image, a line each,
# sorted: its path from the root, its attribute letters of R, H, S (none:
# "-") and the MD5 of a file's bytes, "zeros" for a file that holds nothing
# but zero bytes (or nothing at all), or "dir".
fat_manifest() {
    local image=$1 tree=$1.tree
    rm -rf "$tree"
    mkdir -p "$tree" || return
    mcopy -s -n -i "$(fat_mtools "$image")" '::*' "$tree/" 2>/dev/null
    mattrib -/ -i "$(fat_mtools "$image")" :: 2>/dev/null | perl -MDigest::MD5 -e '
        my $tree = shift;
        while (<STDIN>) {
            next unless m{^(.*?)::/(\S+)\s*$};
            my ($flags, $path) = ($1, uc $2);
            my $keep = join "", grep { index($flags, $_) >= 0 } qw(R H S);
            my $what = "missing";
            if (-d "$tree/$path") { $what = "dir" }
            elsif (open my $f, "<", "$tree/$path") {
                binmode $f;
                my $bytes = do { local $/; <$f> } // "";
                $what = $bytes =~ /\A\0*\z/ ? "zeros" : Digest::MD5::md5_hex($bytes);
            }
            print "$path ", ($keep eq "" ? "-" : $keep), " $what\n";
        }' "$tree" | sort
    rm -rf "$tree"
}

# fat_fsck IMAGE: fsck.fat -n's findings, one per line; nothing for a sound
# file system. The hard disk's partition is checked from a copy.
fat_fsck() {
    local image=$1 target=$1 out
    if [ "$(fat_kind "$image")" = disk ]; then
        target=$image.fsck
        dd if="$image" of="$target" bs=512 skip="$FAT_DISK_START" count="$FAT_DISK_LENGTH" status=none
    fi
    out=$(fsck.fat -n "$target" 2>&1)
    [ "$target" = "$image" ] || rm -f "$target"
    # The first line names fsck's version, the last sums up; "Leaving
    # filesystem unchanged." is what -n says when it found something.
    printf '%s\n' "$out" | sed -e '1{/^fsck\.fat /d}' -e '/^Leaving filesystem unchanged\.$/d' \
        -e '/: [0-9]* files, [0-9]*\/[0-9]* clusters$/d' -e '/^$/d'
}
