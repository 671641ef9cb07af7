# engine_support.tcl -- sourced by the end-to-end tests of recording and
# playback. They run inside the real program, in the private test namespace:
# GStreamer and ffmpeg send real RTP to the session's groups, the program
# records it through its own buttons, plays it back, and GStreamer receivers
# decode and capture the replay.

# A port base of this test process's own (tests run in parallel in one
# namespace): medium i uses data port base + 2 (i - 1) and the port after it.
set e2e(base) [expr {24000 + ([pid] % 2000) * 8}]
set e2e(dir) [file join $env(KIV_TEST_WORK) data]
set e2e(pids) {}
file mkdir $e2e(dir)

proc e2e_group {i} { return "224.2.127.[expr {$i + ([pid] % 50) * 4}]" }
proc e2e_port {i} { global e2e; return [expr {$e2e(base) + 2 * ($i - 1)}] }

# Fills the session description with two RTP media (audio, video) and lets
# the engine build them, as loading a session file does.
proc e2e_load_session {{prefix talk}} {
    global session e2e protocols auto_blank_skip_time
    array set protocols {0 none 1 rtp 2 vat}
    set auto_blank_skip_time 0
    foreach {key value} [list data_dir $e2e(dir) file_prefix $prefix nb_of_media 2 max_ttl 15 \
                             read_only "" index_media 1 name "e2e $prefix" rec_enabled 1 \
                             start_recording 0 loop_mode 0 rec_timeout 30 auto_start 0 speed 1 \
                             state idle] {
        set session($key) $value
    }
    foreach i {1 2} name {audio video} {
        set session(media_list,$i,media_type) 1
        set session(media_list,$i,media_ip) [e2e_group $i]
        set session(media_list,$i,media_port) [e2e_port $i]
        set session(media_list,$i,media_ttl) 0
        set session(media_list,$i,media_cid) 0
        set session(media_list,$i,media_name) $name
        set session(media_list,$i,media_desc) ""
        set session(media_list,$i,media_mute) 0
    }
    set session(loaded) 1
    set answer [kiv_ctrl read]
    update_main_win
    return $answer
}

# Starts a sender in the background; its PID is remembered for e2e_stop.
#   gst_audio i   : GStreamer, PCMU (payload type 0) in 20 ms packets
#   gst_video i   : GStreamer, VP8 on payload type 96
#   ffmpeg_audio i: ffmpeg, PCMU
#   ffmpeg_video i: ffmpeg, VP8 on payload type 96
proc e2e_send {kind i} {
    global e2e
    set g [e2e_group $i]
    set p [e2e_port $i]
    set log [file join $e2e(dir) $kind.$i.log]
    switch -- $kind {
        gst_audio {
            set cmd [list gst-launch-1.0 -q audiotestsrc is-live=true wave=sine ! \
                         audio/x-raw,rate=8000,channels=1 ! mulawenc ! \
                         rtppcmupay min-ptime=20000000 max-ptime=20000000 ! \
                         udpsink host=$g port=$p ttl-mc=0 auto-multicast=true]
        }
        gst_video {
            set cmd [list gst-launch-1.0 -q videotestsrc is-live=true ! \
                         video/x-raw,width=320,height=240,framerate=25/1 ! vp8enc deadline=1 ! \
                         rtpvp8pay pt=96 ! udpsink host=$g port=$p ttl-mc=0 auto-multicast=true]
        }
        ffmpeg_audio {
            set cmd [list ffmpeg -hide_banner -loglevel error -re -f lavfi -i sine=frequency=440:sample_rate=8000 \
                         -c:a pcm_mulaw -ar 8000 -ac 1 -frame_size 160 -f rtp rtp://$g:$p?ttl=0]
        }
        ffmpeg_video {
            set cmd [list ffmpeg -hide_banner -loglevel error -re -f lavfi -i testsrc=size=320x240:rate=25 \
                         -c:v libvpx -deadline realtime -b:v 300k -payload_type 96 -f rtp rtp://$g:$p?ttl=0]
        }
    }
    set pid [exec {*}$cmd >$log 2>@1 &]
    lappend e2e(pids) $pid
    return $pid
}

# Ends every process started by this file (by PID).
proc e2e_stop {} {
    global e2e
    foreach pid $e2e(pids) {
        catch {exec kill $pid}
    }
    foreach pid $e2e(pids) {
        for {set n 0} {$n < 100 && [e2e_alive $pid]} {incr n} {
            after 20
        }
    }
    set e2e(pids) {}
}

# True while the process runs (a process that ended but was not yet reaped
# counts as ended).
proc e2e_alive {pid} {
    if {[catch {open /proc/$pid/stat} f]} {
        return 0
    }
    set stat [read $f]
    close $f
    return [expr {![regexp {^\d+ \(.*\) Z} $stat]}]
}

# Starts a GStreamer receiver that decodes medium i (audio: PCMU, video:
# VP8) with warnings on, and one that notes the arrival time of every
# datagram. Returns the two log files.
proc e2e_receive {i media tag} {
    global e2e
    set g [e2e_group $i]
    set p [e2e_port $i]
    if {$media eq "audio"} {
        set caps "application/x-rtp,media=audio,clock-rate=8000,encoding-name=PCMU,payload=0"
        set decode [list rtppcmudepay ! mulawdec]
    } else {
        set caps "application/x-rtp,media=video,clock-rate=90000,encoding-name=VP8,payload=96"
        set decode [list rtpvp8depay ! vp8dec]
    }
    set dlog [file join $e2e(dir) decode.$tag.$i.log]
    set clog [file join $e2e(dir) capture.$tag.$i.log]
    lappend e2e(pids) [exec env GST_DEBUG=2 GST_DEBUG_NO_COLOR=1 gst-launch-1.0 \
        udpsrc address=$g port=$p caps=$caps ! rtpjitterbuffer latency=1000 ! {*}$decode ! \
        fakesink sync=false >$dlog 2>@1 &]
    lappend e2e(pids) [exec gst-launch-1.0 -v udpsrc address=$g port=$p ! \
        fakesink silent=false sync=false >$clog 2>@1 &]
    # Both have joined the group once their pipelines play.
    foreach log [list $dlog $clog] {
        kiv_wait_until "\[[list e2e_playing $log]\]" 5000
    }
    return [list $dlog $clog]
}

# True once the gst-launch writing `log` has set its pipeline playing.
proc e2e_playing {log} {
    if {[catch {open $log} f]} {
        return 0
    }
    set text [read $f]
    close $f
    return [string match "*Setting pipeline to PLAYING*" $text]
}

# Arrival times (ms, fractional) of the datagrams noted in a capture log.
proc e2e_arrivals {file} {
    set f [open $file]
    set times {}
    while {[gets $f line] >= 0} {
        if {[regexp {chain .*pts: (\d+):(\d+):(\d+)\.(\d+)} $line -> h m s ns]} {
            scan "$h $m $s $ns" "%d %d %d %d" h m s ns
            lappend times [expr {(($h * 60 + $m) * 60 + $s) * 1000.0 + $ns / 1.0e6}]
        }
    }
    close $f
    return $times
}

# Lines of a decoder log in which the decoding complains: errors of any
# element, and warnings of the depayloaders and decoders. Warnings of the
# network source or the jitter buffer (late packets on a busy machine) are
# no complaint about the stream.
proc e2e_complaints {file} {
    set f [open $file]
    set bad {}
    while {[gets $f line] >= 0} {
        if {[regexp {\m(ERROR|CRITICAL)\M} $line] ||
            [regexp {\mWARN\s+(\S+)} $line -> category] && [e2e_decoding_category $category]} {
            lappend bad $line
        }
    }
    close $f
    return $bad
}

# 1 for the debug categories of the elements that depayload and decode.
proc e2e_decoding_category {category} {
    return [regexp {depay|dec$|decoder$} $category]
}

# The records of a medium's index file: a list of {ts channel len flags}.
# The files of the prefix "quit" are those of a program started by a test.
proc e2e_records {prefix i} {
    global e2e
    set dir [expr {$prefix eq "quit" ? [file join $e2e(dir) child] : $e2e(dir)}]
    set f [open [file join $dir ${prefix}_rtp_$i.idx] rb]
    set data [read $f]
    close $f
    set out {}
    for {set o 20} {$o + 12 <= [string length $data]} {incr o 12} {
        binary scan $data @${o}IuIuSucucu ts offset len channel flags
        lappend out [list $ts $channel $len $flags]
    }
    return $out
}

# Time stamps of the data records (channel 1) of a medium.
proc e2e_data_times {prefix i} {
    set out {}
    foreach r [e2e_records $prefix $i] {
        if {[lindex $r 1] == 1} {
            lappend out [lindex $r 0]
        }
    }
    return $out
}

# Compares arrival times with the recorded schedule at a speed: the list
# {count_received count_recorded rate}. The rate is the arrival span between
# the medians of the first and the last third of the packets over their
# recorded span divided by the speed: 1 when the replay keeps the schedule.
proc e2e_timing {arrivals schedule speed} {
    set n [expr {min([llength $arrivals], [llength $schedule])}]
    set rate 0
    if {$n >= 6} {
        set third [expr {$n / 3}]
        set a0 [e2e_median [lrange $arrivals 0 $third-1]]
        set a1 [e2e_median [lrange $arrivals $n-$third $n-1]]
        set s0 [e2e_median [lrange $schedule 0 $third-1]]
        set s1 [e2e_median [lrange $schedule $n-$third $n-1]]
        if {$s1 > $s0} {
            set rate [expr {($a1 - $a0) / (($s1 - $s0) / double($speed))}]
        }
    }
    return [list [llength $arrivals] [llength $schedule] [format %.3f $rate]]
}

proc e2e_median {values} {
    set sorted [lsort -real $values]
    return [lindex $sorted [expr {[llength $sorted] / 2}]]
}

# The text of the message line.
proc e2e_message {} {
    return [string trim [.kiv.middle.right.middle.label cget -text]]
}
