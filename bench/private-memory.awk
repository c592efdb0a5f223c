# The private memory of a process, by mapping, from its /proc/PID/smaps: for each mapped file
# and each kind of anonymous memory ([stack], [heap], [anon]) its Anonymous pages (the memory
# the process owns: written, or copied on write) and its Private_Dirty (which also counts
# page-cache pages still dirty, as a file on tmpfs or not yet written back has them), largest
# first, then the totals. Run as `awk -f private-memory.awk /proc/PID/smaps`.
/^[0-9a-f]+-[0-9a-f]+ / {
    name = $6
    for (i = 7; i <= NF; i++) name = name " " $i
    if (name == "") name = "[anon]"
    if (!(name in anonymous)) { order[++count] = name; anonymous[name] = 0; dirty[name] = 0 }
    next
}
/^Anonymous:/ { anonymous[name] += $2 }
/^Private_Dirty:/ { dirty[name] += $2 }
END {
    # Largest first, by a plain selection: awk has no sort everywhere.
    for (i = 1; i <= count; i++) {
        best = i
        for (j = i + 1; j <= count; j++) if (anonymous[order[j]] > anonymous[order[best]]) best = j
        swap = order[i]; order[i] = order[best]; order[best] = swap
    }
    printf "%-9s %-13s %s\n", "Anonymous", "Private_Dirty", "mapping"
    for (i = 1; i <= count; i++) {
        n = order[i]
        if (anonymous[n] + dirty[n] == 0) continue
        printf "%5d KiB %9d KiB %s\n", anonymous[n], dirty[n], n
        totalAnonymous += anonymous[n]; totalDirty += dirty[n]
    }
    printf "%5d KiB %9d KiB %s\n", totalAnonymous, totalDirty, "in all"
}
