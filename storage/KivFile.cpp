#include "storage/KivFile.h"

// Interface in place; the operations follow.

KivFile::KivFile(int queue_depth) : depth_(queue_depth) {
    cur_.channel = KIV_CH_NONE;
    queue_.reserve(100);
}
KivFile::~KivFile() = default;

int KivFile::open(const std::string&, int) { return KIV_ERROR; }
int KivFile::check_stat(int*, int*) { return KIV_ERROR; }
int KivFile::close() { return KIV_NOT_OPEN; }
int KivFile::get_file_size() { return KIV_NOT_OPEN; }
int KivFile::write(const Kiv_Hdr*, const char*) { return KIV_NOT_OPEN; }
int KivFile::write_pq(KivPacket*) { return KIV_NOT_OPEN; }
int KivFile::flush_pq() { return KIV_OK; }
int KivFile::read(Kiv_Hdr*, std::unique_ptr<char[]>*) { return KIV_NOT_OPEN; }
int KivFile::read(Kiv_Hdr*, char**) { return KIV_NOT_OPEN; }
int KivFile::read_data(char**) { return KIV_NOT_OPEN; }
int KivFile::read_next_hdr() { return KIV_NOT_OPEN; }
int KivFile::read_prev_hdr() { return KIV_NOT_OPEN; }
int KivFile::skip_to_next_hdr() { return KIV_NOT_OPEN; }
int KivFile::skip_to_prev_hdr() { return KIV_NOT_OPEN; }
int KivFile::goto_start() { return KIV_NOT_OPEN; }
int KivFile::goto_end() { return KIV_NOT_OPEN; }
uint32_t KivFile::length() { return KIV_NOT_OPEN; }
int KivFile::goto_ts(uint32_t, int*) { return KIV_NOT_OPEN; }
int KivFile::goto_next_index(uint8_t) { return KIV_NOT_OPEN; }
int KivFile::goto_prev_index(uint8_t) { return KIV_NOT_OPEN; }
int KivFile::goto_next_blank(uint32_t, uint32_t*) { return KIV_NOT_OPEN; }
int KivFile::goto_prev_blank(uint32_t, uint32_t*) { return KIV_NOT_OPEN; }
int KivFile::set_index(uint8_t, Kiv_Index*) { return KIV_NOT_OPEN; }
int KivFile::write_index(uint8_t, Kiv_Index*) { return KIV_NOT_OPEN; }
int KivFile::delete_index(uint32_t, uint8_t) { return KIV_NOT_OPEN; }
int KivFile::delete_all_indices(uint8_t, int) { return KIV_NOT_OPEN; }
int KivFile::get_first_index(Kiv_Index*, uint8_t, int) { return KIV_NOT_OPEN; }
int KivFile::get_next_index(Kiv_Index*) { return KIV_NOT_OPEN; }
uint32_t KivFile::record_count() { return 0; }
