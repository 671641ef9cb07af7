// Building the session from the session description variables.

#include "tests/script/ScriptSessionTestSupport.h"

namespace session_test {
namespace {

// describe_session writes the session-wide keys and describe writes one medium's keys under
// media_list,i,... in ::session. make_session then builds the controller, and read_session_vars
// turns those variables into media.
class SessionVarsTest : public SessionTest {
protected:
    // Describes medium i in the session array.
    void describe(int i, int type, const std::string& group, int ttl, int cid = 0) {
        // The whole element name is braced so Tcl takes the commas and parentheses literally.
        // Every medium gets the same test_port(), and media differ by their group address.
        const std::string p = "::session(media_list," + std::to_string(i) + ",";
        eval("set {" + p + "media_type)} " + std::to_string(type));
        eval("set {" + p + "media_ip)} " + group);
        eval("set {" + p + "media_port)} " + std::to_string(test_port()));
        eval("set {" + p + "media_ttl)} " + std::to_string(ttl));
        eval("set {" + p + "media_cid)} " + std::to_string(cid));
    }
    void describe_session(int nb, const std::string& read_only = "") {
        eval("set ::session(data_dir) {" + dir_ + "}");
        eval("set ::session(file_prefix) talk");
        eval("set ::session(nb_of_media) " + std::to_string(nb));
        eval("set ::session(max_ttl) 127");
        // An empty read_only text leaves the session writable. A non-empty text such as " (session
        // is read-only)" opens every medium read-only, as ReadOnlySessionsOpenEveryMediumReadOnly
        // checks.
        eval("set ::session(read_only) {" + read_only + "}");
        eval("set ::session(index_media) 1");
    }
    static bool exists(const std::string& path) { return std::filesystem::exists(path); }
};

TEST_F(SessionVarsTest, NoMediaGiveAnEmptySession) {
    describe_session(0);
    make_session();
    // read_session_vars returns 1 on success. The other results seen here are READ_FAILED for a
    // refused join, 2 for a medium whose files fail, and 6 for a session that is already open.
    EXPECT_EQ(session->read_session_vars(), 1);
    EXPECT_EQ(session->nb_media(), 0);
    EXPECT_EQ(session->get_length(), 0u);
    EXPECT_EQ(session->get_data_dir(), dir_);
    EXPECT_EQ(session->get_max_ttl(), 127);
}

TEST_F(SessionVarsTest, MediaAreNamedAfterDirectoryPrefixProtocolAndNumber) {
    describe_session(2);
    describe(1, 1, "224.2.2.1", 16);
    describe(2, 2, "224.2.2.2", 16, 4711);
    make_session();
    ASSERT_EQ(session->read_session_vars(), 1);
    ASSERT_EQ(session->nb_media(), 2);
    // File names are data_dir/prefix_protocol_number. The protocol word comes from ::protocols (1
    // rtp, 2 vat), so medium 1 with prefix talk gives talk_rtp_1.rec and talk_rtp_1.idx.
    EXPECT_TRUE(exists(dir_ + "/talk_rtp_1.rec"));
    EXPECT_TRUE(exists(dir_ + "/talk_rtp_1.idx"));
    EXPECT_TRUE(exists(dir_ + "/talk_vat_2.rec"));
    EXPECT_EQ(session->media(2)->get_media_confid(), 4711);
    EXPECT_EQ(session->media(2)->get_media_ipaddr(), "224.2.2.2");
    EXPECT_EQ(session->media(1)->get_media_ttl(), 16);
    // Both ttls are 16, and only a ttl above 16 counts as high, so the count is 0.
    EXPECT_EQ(session->get_high_ttl_media(), 0);
    EXPECT_EQ(session->is_writable(), 1);
}

// Named senders and the interface reach the media's sockets: the
// medium's own interface, else the session's.
TEST_F(SessionVarsTest, SourcesAndInterfacesReachTheSockets) {
    // Medium 1 names two sources separated by ", " and they arrive as a two-element list. Medium 2
    // has no interface of its own, so it takes the session's lo.
    describe_session(2);
    describe(1, 1, "232.2.2.7", 1);
    describe(2, 1, "224.2.2.8", 1);
    eval("set {::session(media_list,1,media_source)} {127.0.0.2, 127.0.0.3}");
    eval("set {::session(media_list,1,media_iface)} lo");
    eval("set ::session(iface) lo");
    make_session();
    ASSERT_EQ(session->read_session_vars(), 1);
    const McastJoin& first = session->media(1)->get_data_socket().get_join();
    EXPECT_EQ(first.sources, (std::vector<std::string>{"127.0.0.2", "127.0.0.3"}));
    EXPECT_EQ(first.iface, "lo");
    EXPECT_EQ(session->media(1)->get_session_socket().get_join().sources, first.sources);
    EXPECT_TRUE(session->media(2)->get_data_socket().get_join().sources.empty());
    EXPECT_EQ(session->media(2)->get_data_socket().get_join().iface, "lo");
    eval("unset ::session(iface)");
}

TEST_F(SessionVarsTest, AMediumThatCannotJoinIsRefusedSayingWhy) {
    describe_session(1);
    describe(1, 1, "232.2.2.9", 1);
    // This AlertBox keeps only the message word of each alert.
    eval("set ::alerts {}; proc AlertBox {args} { lappend ::alerts [lindex $args 0] }");
    make_session();
    testing::internal::CaptureStderr();
    // A 232.x group is source-specific and medium 1 names no source, so the join is refused. The
    // whole read fails with the reason, and no medium is kept.
    EXPECT_EQ(session->read_session_vars(), MBoneSession::READ_FAILED);
    testing::internal::GetCapturedStderr();
    EXPECT_NE(session->get_error().find("232.2.2.9 is a source-specific group (232.0.0.0/8): name the source to "
                                        "receive from"),
              std::string::npos)
        << session->get_error();
    EXPECT_EQ(session->nb_media(), 0);
}

TEST_F(SessionVarsTest, ReadingTwiceIsRefusedAndLeavesTheMedia) {
    describe_session(1);
    describe(1, 1, "224.2.2.3", 1);
    make_session();
    ASSERT_EQ(session->read_session_vars(), 1);
    MBoneMedia* first = session->media(1);
    // A second read returns 6 and leaves the first medium object in place. Only after del_session
    // does a read succeed again.
    EXPECT_EQ(session->read_session_vars(), 6);
    EXPECT_EQ(session->get_error(), "MBoneSession::read_session_vars(): session already open.");
    EXPECT_EQ(session->nb_media(), 1);
    EXPECT_EQ(session->media(1), first);
    // After deleting the session it reads again.
    EXPECT_EQ(session->del_session(), 1);
    EXPECT_EQ(session->nb_media(), 0);
    EXPECT_EQ(session->read_session_vars(), 1);
}

TEST_F(SessionVarsTest, UnsupportedTypesAreSkipped) {
    describe_session(3);
    // Types 0 and 7 have no supported protocol, so those media are skipped with a message on
    // stderr. The survivor is media(1) in the session, but its files keep number 2 from its
    // description.
    describe(1, 0, "224.2.2.4", 1);
    describe(2, 1, "224.2.2.5", 1);
    describe(3, 7, "224.2.2.6", 1);
    make_session();
    testing::internal::CaptureStderr();
    EXPECT_EQ(session->read_session_vars(), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("MBoneSession::read_session_vars(): protocol not supported!\n"), std::string::npos);
    ASSERT_EQ(session->nb_media(), 1);
    // Numbered by its place in the session, named after its description.
    EXPECT_TRUE(exists(dir_ + "/talk_rtp_2.rec"));
    EXPECT_FALSE(exists(dir_ + "/talk_none_1.rec"));
    EXPECT_EQ(session->media(1)->get_media_ipaddr(), "224.2.2.5");
}

TEST_F(SessionVarsTest, ReadOnlySessionsOpenEveryMediumReadOnly) {
    // The files exist (a recording to look at).
    write_recording(dir_ + "/talk_rtp_1", {{0, "0"}, {100, "1"}});
    describe_session(1, " (session is read-only)");
    describe(1, 1, "224.2.2.7", 1);
    make_session();
    ASSERT_EQ(session->read_session_vars(), 1);
    EXPECT_EQ(session->is_writable(), 0);
    EXPECT_EQ(session->get_length(), 100u);
    EXPECT_EQ(clock().total_ms, 100u);

    describe_session(1, "");
    session->del_session();
    ASSERT_EQ(session->read_session_vars(), 1);
    EXPECT_EQ(session->is_writable(), 1);
}

TEST_F(SessionVarsTest, TtlAbove16AsksBeforePlayingUntilAccepted) {
    write_recording(dir_ + "/talk_rtp_1", {{0, "0"}, {100, "1"}});
    describe_session(2);
    // Medium 1's ttl of 17 counts as high and medium 2's ttl of 16 does not, giving 1.
    describe(1, 1, "224.2.2.8", 17);
    describe(2, 1, "224.2.2.9", 16);
    make_session();
    ASSERT_EQ(session->read_session_vars(), 1);
    EXPECT_EQ(session->get_high_ttl_media(), 1);

    // An answer of 1 refuses: play returns 2 and the session stays stopped. An answer of 0 plays,
    // and once accepted the question is not asked again, so the alert count stays at 2 after stop
    // and a second play.
    eval("set ::alert_answer 1");
    EXPECT_EQ(session->play(1.0f), 2);
    EXPECT_EQ(session->get_state(), MEDIA_STOPPED);
    ASSERT_EQ(alerts().size(), 1u);
    EXPECT_EQ(alert_text(0),
              "\n MBone Kiv v1.4z02 Warning: \n\n  Your session has 1 media with a ttl higher than 16. \nAre you "
              "sure you want to play your session with this scope? \n\nIf not press \"Cancel\" and change the ttl "
              "in \"Edit Session\" in the \"Session\" menu. \n\nTo play your session with this ttl press \"Ok\". "
              "\n\n");
    EXPECT_EQ(eval("lrange [lindex $::alerts 0] 1 end"), "{} {} {MBone Kiv v1.4z02 (Warning)} Ok Cancel");

    eval("set ::alert_answer 0");
    EXPECT_EQ(session->play(1.0f), 1);
    EXPECT_EQ(alerts().size(), 2u);
    session->stop();
    EXPECT_EQ(session->play(1.0f), 1);
    EXPECT_EQ(alerts().size(), 2u);
    session->stop();
}

TEST_F(SessionVarsTest, MissingValuesReadAsMinusOne) {
    describe_session(1);
    // This medium sets no ttl or conference id, so both read as -1. The missing values are
    // reported on stderr, which is captured here.
    eval("set {::session(media_list,1,media_type)} 1; set {::session(media_list,1,media_ip)} 224.2.2.10");
    eval("set {::session(media_list,1,media_port)} " + std::to_string(test_port()));
    make_session();
    testing::internal::CaptureStderr();
    EXPECT_EQ(session->read_session_vars(), 1);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(session->nb_media(), 1);
    // ttl -1 is 255 and counts as high; the conference id -1 is 65535.
    EXPECT_EQ(session->media(1)->get_media_ttl(), 255);
    EXPECT_EQ(session->media(1)->get_media_confid(), 65535);
    EXPECT_EQ(session->get_high_ttl_media(), 1);
}

TEST_F(SessionVarsTest, AFailingMediumStopsTheReadingAndItsTextIsShownLiterally) {
    // A directory name with script characters: shown as it is, never run.
    describe_session(2);
    // The data directory does not exist, so medium 1 cannot open its files. Its name contains a
    // bracket command and a $ reference, and ::evaluated staying 0 shows that the alert text was
    // not run as script.
    eval("set ::session(data_dir) {" + dir_ + "/missing [set ::evaluated 1] $x}");
    eval("set ::evaluated 0");
    describe(1, 1, "224.2.2.11", 1);
    describe(2, 1, "224.2.2.12", 1);
    make_session();
    testing::internal::CaptureStderr();
    // The reading stops at the failing medium, returns 2 and keeps no media, so medium 2 is never
    // created.
    EXPECT_EQ(session->read_session_vars(), 2);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(session->nb_media(), 0);
    const std::string err = session->get_error();
    // rfind(..., 0) == 0 checks that the error begins with this text.
    EXPECT_EQ(err.rfind("MBoneSession::read_session_vars():\ncreate media RTP: Cannot open media_files (", 0), 0u)
        << err;
    EXPECT_NE(err.find("/missing [set ::evaluated 1] $x/talk_rtp_1.idx/.rec) Error: "), std::string::npos) << err;
    ASSERT_EQ(alerts().size(), 1u);
    EXPECT_EQ(alert_text(0), "\n MBone Kiv v1.4z02 error: \n\n " + err + " \n\n");
    EXPECT_EQ(eval("set ::evaluated"), "0");
}

TEST_F(SessionVarsTest, ConstructorReadsALoadedSessionAndRegistersTheCommand) {
    describe_session(1);
    describe(1, 1, "224.2.2.13", 1);
    // With loaded set to 1, the constructor reads the variables itself. After that the session is
    // stopped with one medium, and kiv_ctrl answers as a Tcl command until the session is
    // destroyed.
    eval("set ::session(loaded) 1");
    make_session();
    EXPECT_EQ(session->get_state(), MEDIA_STOPPED);
    EXPECT_EQ(session->nb_media(), 1);
    EXPECT_EQ(eval("kiv_ctrl get_length"), "0");
    session.reset();
    EXPECT_EQ(eval("info commands kiv_ctrl"), "");
}

TEST_F(SessionVarsTest, AnUnreadableLoadedSessionLeavesNoCommand) {
    describe_session(1);
    eval("set ::session(data_dir) {" + dir_ + "/missing}");
    describe(1, 1, "224.2.2.14", 1);
    eval("set ::session(loaded) 1");
    testing::internal::CaptureStderr();
    make_session();
    testing::internal::GetCapturedStderr();
    // When the constructor's read fails, the session stays in MEDIA_INVALID and kiv_ctrl is not
    // registered.
    EXPECT_EQ(session->get_state(), MEDIA_INVALID);
    EXPECT_EQ(eval("info commands kiv_ctrl"), "");
    EXPECT_NE(session->get_error().find("create media RTP: "), std::string::npos);
}

// The clocks of dynamic payload types a session file names reach the
// media; a medium without them, or with a value of another form, has none.
TEST_F(SessionVarsTest, DynamicClocksReachTheirMedium) {
    describe_session(3);
    describe(1, 1, "224.2.2.15", 1);
    describe(2, 1, "224.2.2.16", 1);
    describe(3, 1, "224.2.2.17", 1);
    // Each rtpmap word is payload type/clock rate. clock_of gives milliseconds per tick as 1000
    // divided by the rate, so 96/90000 gives about 0.0111.
    eval("set {::session(media_list,2,media_rtpmap)} {96/90000 97/48000}");
    eval("set {::session(media_list,3,media_rtpmap)} {96/nonsense}");
    make_session();
    ASSERT_EQ(session->read_session_vars(), 1);
    ASSERT_EQ(session->nb_media(), 3);
    // The cast relies on every medium here being described with type 1.
    auto clock = [this](int n, int pt) { return static_cast<RTPMedia*>(session->media(n))->clock_of(pt); };
    EXPECT_EQ(clock(1, 96), 0.0f);
    EXPECT_FLOAT_EQ(clock(2, 96), 1000.0f / 90000);
    EXPECT_FLOAT_EQ(clock(2, 97), 1000.0f / 48000);
    // An unlisted dynamic type gives 0. Static type 0 needs no map and gives 0.125, which is
    // 1000/8000. A value of another form, such as 96/nonsense, gives the medium no clock.
    EXPECT_EQ(clock(2, 98), 0.0f);
    EXPECT_FLOAT_EQ(clock(2, 0), 0.125f);
    EXPECT_EQ(clock(3, 96), 0.0f);
}

}  // namespace
}  // namespace session_test
