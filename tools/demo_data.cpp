// Sample data for trying the station: an access-sync repository of a made-up
// event, and optionally a station configuration provisioned to it.
//
//   gate-demo-data <dir> [--participants N] [--config <access-sync dir>/config.json]
//
// Writes the bare repository <dir>/access-sync.git (replacing one that is
// there): its branch "main" holds
// revision "demo1-2026-07-01" (N participants, 3000 by default, with
// Indonesian names, a generated portrait for nine in ten, four gates of both
// modes), and the branch "next" one commit further, revision
// "demo2-2026-07-02" (40 more participants; the two differ in their first
// eight characters, all the header's revision chip shows), for a sync to move to once
// "main" is set to it. The same arguments always give the same content.
// With --config it also writes that config.json: the repository as a
// file:// URL (a station reads it only with
// VELASTOR_GATE_ALLOW_INSECURE_REPOSITORY=1), gate G1, no mirror, reporting
// off. Prints the repository and a few credentials to try at G1 (for the
// card of another gate, the gates it opens).
#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <git2.h>

#include "config/sync_config.hpp"
#include "support/git/snapshot_builder.hpp"

namespace fs = std::filesystem;
using gate::test::AclSpec;
using gate::test::GateSpec;
using gate::test::ParticipantSpec;
using gate::test::SnapshotSpec;

namespace {

constexpr const char* kUsage =
    "usage: gate-demo-data <dir> [--participants N] [--config <config.json>]\n"
    "Writes the sample access-sync repository <dir>/access-sync.git (branch main: the first\n"
    "revision; branch next: a second one to sync to) and, with --config, a station\n"
    "configuration provisioned to it (gate G1). Prints credentials to try.\n";

constexpr std::string_view kFirstRevision = "demo1-2026-07-01";
constexpr std::string_view kSecondRevision = "demo2-2026-07-02";
constexpr std::size_t kAddedInSecond = 40;
// Every card number begins "04"; this one belongs to nobody.
constexpr std::string_view kUnknownCard = "0A5E11C0";

constexpr const char* kGivenNames[] = {
    "Agus",   "Ahmad",  "Aisyah",  "Andi",    "Ani",     "Arif",    "Ayu",     "Bambang", "Bayu",   "Budi",
    "Citra",  "Dedi",   "Dewi",    "Dian",    "Dimas",   "Eka",     "Endang",  "Fajar",   "Fitri",  "Gita",
    "Hadi",   "Hendra", "Indah",   "Indra",   "Intan",   "Joko",    "Kartika", "Kurnia",  "Lestari", "Lina",
    "Made",   "Maya",   "Muhammad", "Nadia",  "Nur",     "Nyoman",  "Putri",   "Rahmat",  "Ratna",  "Reza",
    "Rina",   "Rizki",  "Sari",    "Siti",    "Slamet",  "Sri",     "Teguh",   "Tri",     "Wahyu",  "Wayan",
    "Yanti",  "Yogi",   "Yusuf",   "Zainal"};
constexpr const char* kFamilyNames[] = {
    "Aminah",   "Anggraini", "Fauzi",    "Gunawan",  "Hakim",    "Handayani", "Harahap", "Hasibuan", "Hidayat",
    "Irawan",   "Kurniawan", "Kusuma",   "Lubis",    "Maharani", "Mahendra",  "Nasution", "Nugroho", "Permana",
    "Pratama",  "Prasetyo",  "Purnama",  "Putra",    "Rahayu",   "Ramadhan",  "Santoso", "Saputra",  "Setiawan",
    "Simanjuntak", "Siregar", "Sitompul", "Suharto", "Susanto",  "Syahputra", "Tanjung", "Utami",    "Wibowo",
    "Widodo",   "Wijaya",    "Yulianti"};
constexpr const char* kOrigins[] = {
    "Banda Aceh", "Medan",     "Padang",   "Pekanbaru", "Jambi",    "Palembang", "Bengkulu", "Bandar Lampung",
    "Jakarta",    "Bogor",     "Bandung",  "Semarang",  "Yogyakarta", "Surabaya", "Malang",  "Denpasar",
    "Mataram",    "Kupang",    "Pontianak", "Banjarmasin", "Samarinda", "Manado", "Makassar", "Kendari",
    "Ambon",      "Ternate",   "Jayapura", "Sorong"};
// The categories of the roster table and the committee, which it leaves out.
constexpr const char* kCategories[] = {"wilayah", "wilayah", "wilayah", "cabang", "cabang", "cabang",
                                       "cabang_luar", "pusat", "pusat", "pusat_pleno", "panitia"};
constexpr const char* kPositions[] = {"Anggota", "Anggota", "Anggota", "Anggota", "Ketua",
                                      "Wakil Ketua", "Sekretaris", "Bendahara"};

// A fixed generator (the same data on every machine and every run).
class Sequence {
 public:
  explicit Sequence(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    state_ += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  template <std::size_t N>
  const char* pick(const char* const (&list)[N]) {
    return list[next() % N];
  }

 private:
  std::uint64_t state_;
};

std::string hex_upper(std::uint64_t value, int digits) {
  std::string out(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i, value >>= 4) out[static_cast<std::size_t>(i)] = "0123456789ABCDEF"[value & 15];
  return out;
}

std::string padded(std::size_t n, int width) {
  std::string s = std::to_string(n);
  return std::string(s.size() < static_cast<std::size_t>(width) ? static_cast<std::size_t>(width) - s.size() : 0, '0') + s;
}

// Card numbers: "04" and six hex digits, distinct for the first 2^24
// participants (an odd multiplier permutes the 24-bit range).
std::string card_of(std::size_t i) { return "04" + hex_upper((i * 0x9E3779ULL) & 0xFFFFFF, 6); }
std::string qr_of(std::size_t i) { return "VG26-" + padded(i, 5) + "-" + hex_upper((i * 0x2545F491ULL) & 0xFFFF, 4); }

// Participants whose card opens the hall (and, with a room, the tower) but
// not the main gate.
bool hall_guest(std::size_t i) { return i % 25 == 0; }

// A portrait: the initials on a coloured ground with a head-and-shoulders
// outline, as PNG bytes.
std::string portrait(const std::string& name, std::uint64_t tint) {
  constexpr int kWidth = 150, kHeight = 200;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, kHeight);
  cairo_t* cr = cairo_create(surface);
  const double hue = static_cast<double>(tint % 360) / 360.0;
  const auto channel = [&](double offset) { return 0.45 + 0.25 * std::cos(2 * std::numbers::pi * (hue + offset)); };
  cairo_set_source_rgb(cr, channel(0), channel(1.0 / 3), channel(2.0 / 3));
  cairo_paint(cr);
  cairo_set_source_rgba(cr, 1, 1, 1, 0.25);
  cairo_arc(cr, kWidth / 2.0, 82, 38, 0, 2 * std::numbers::pi);
  cairo_fill(cr);
  cairo_arc(cr, kWidth / 2.0, kHeight + 30, 75, std::numbers::pi, 2 * std::numbers::pi);
  cairo_fill(cr);
  std::string initials;
  for (std::size_t at = 0; at != std::string::npos && initials.size() < 2;) {
    initials += name[at];
    at = name.find(' ', at);
    if (at != std::string::npos) ++at;
  }
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size(cr, 34);
  cairo_text_extents_t extents;
  cairo_text_extents(cr, initials.c_str(), &extents);
  cairo_move_to(cr, (kWidth - extents.width) / 2 - extents.x_bearing, 82 - extents.height / 2 - extents.y_bearing);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_show_text(cr, initials.c_str());
  cairo_destroy(cr);
  std::string png;
  cairo_surface_write_to_png_stream(
      surface,
      [](void* out, const unsigned char* data, unsigned int length) {
        static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
      },
      &png);
  cairo_surface_destroy(surface);
  return png;
}

struct Event {
  SnapshotSpec spec;
  std::vector<std::string> photos;  // PNG bytes per participant, empty: none
};

Event make_event(std::size_t participants, std::string_view revision) {
  Event event;
  SnapshotSpec& spec = event.spec;
  spec.revision = std::string(revision);
  spec.generated_at = revision == kFirstRevision ? "2026-07-01T06:00:00Z" : "2026-07-02T06:00:00Z";
  spec.gates = {
      GateSpec{"G1", "GU01", "Gerbang Utama", "entrance", "checkin_checkout", true, true},
      GateSpec{"G2", "AU02", "Aula Utama", "hall", "checkin_only", true, false},
      GateSpec{"G3", "RK03", "Ruang Komisi", "session", "checkin_checkout", true, true},
      GateSpec{"G4", "TA04", "Tower Asrama", "tower", "checkin_checkout", true, false, true, true},
  };
  AclSpec& main = spec.acls["G1"];
  AclSpec& hall = spec.acls["G2"];
  AclSpec& session = spec.acls["G3"];
  AclSpec& tower = spec.acls["G4"];
  for (AclSpec* acl : {&main, &hall, &session, &tower}) acl->members.emplace();

  Sequence seq(20260701);
  for (std::size_t i = 1; i <= participants; ++i) {
    ParticipantSpec p;
    p.id = "P" + padded(i, 5);
    const std::string given = seq.pick(kGivenNames);
    p.name = given + " " + seq.pick(kFamilyNames);
    if (seq.next() % 5 == 0) {
      const std::string first = seq.pick(kGivenNames);
      if (first != given) p.name = first + " " + p.name;
    }
    p.category = seq.pick(kCategories);
    p.position = *p.category == "panitia" ? (seq.next() % 3 == 0 ? "Koordinator" : "Relawan") : seq.pick(kPositions);
    p.origin = seq.pick(kOrigins);
    p.entity_id = "E" + padded(i, 5);
    const bool lodged = seq.next() % 10 < 7;
    if (lodged) p.accommodation = "Tower Asrama · " + std::to_string(1 + seq.next() % 12) + padded(1 + seq.next() % 30, 2);
    const bool photographed = seq.next() % 10 != 0;
    const std::uint64_t tint = seq.next();
    if (photographed) p.photo = "photos/" + p.id + ".png";
    p.rfid = {card_of(i)};
    p.qr = {qr_of(i)};
    event.photos.push_back(photographed ? portrait(p.name, tint) : std::string());

    if (!hall_guest(i)) {
      main.entries.push_back({p.rfid[0], p.id, "rfid"});
      main.entries.push_back({p.qr[0], p.id, "qr"});
      main.members->push_back(p.id);
    }
    hall.entries.push_back({p.rfid[0], p.id, "rfid"});
    hall.members->push_back(p.id);
    if (*p.category == "pusat" || *p.category == "pusat_pleno" || *p.category == "panitia") {
      session.entries.push_back({p.rfid[0], p.id, "rfid"});
      session.entries.push_back({p.qr[0], p.id, "qr"});
      session.members->push_back(p.id);
    }
    if (lodged) {
      tower.entries.push_back({p.rfid[0], p.id, "rfid"});
      tower.members->push_back(p.id);
    }
    spec.participants.push_back(std::move(p));
  }
  return event;
}

gate::test::SnapshotFiles render(const Event& event) {
  auto files = gate::test::render_snapshot(event.spec);
  for (std::size_t i = 0; i < event.spec.participants.size(); ++i) {
    if (event.spec.participants[i].photo) files.set(*event.spec.participants[i].photo, event.photos[i]);
  }
  return files;
}

// The names of the gates whose ACL lists the card, in gates.json order, as
// the station names them when it refuses the card elsewhere.
std::string gates_opened_by(const SnapshotSpec& spec, const std::string& card) {
  std::string out;
  for (const GateSpec& gate : spec.gates) {
    const auto acl = spec.acls.find(gate.id);
    if (acl == spec.acls.end()) continue;
    for (const auto& entry : acl->second.entries) {
      if (entry.credential != card) continue;
      if (!out.empty()) out += ", ";
      out += gate.name.value_or("Gate " + gate.id);
      break;
    }
  }
  return out;
}

bool write_config(const fs::path& path, const fs::path& repository) {
  gate::SyncConfig config = gate::default_sync_config();
  config.repository_url = "file://" + repository.string();
  config.repository_mirrors.clear();
  config.gate_id = "G1";
  config.gate_code = "GU01";
  // No command center stands behind the sample event.
  config.telemetry_enabled = false;
  config.attendance_sync_enabled = false;
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (auto st = gate::save_config(config, path); !st) {
    std::fprintf(stderr, "gate-demo-data: %s\n", st.error().c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<fs::path> dir;
  std::optional<fs::path> config;
  std::size_t participants = 3000;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--participants" && i + 1 < argc) {
      participants = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--config" && i + 1 < argc) {
      config = argv[++i];
    } else if (!arg.starts_with("-") && !dir) {
      dir = argv[i];
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (!dir || participants < 30) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  const fs::path origin = fs::absolute(*dir) / "access-sync.git";
  try {
    gate::test::ensure_libgit2();
    std::error_code ec;
    fs::remove_all(origin, ec);
    fs::create_directories(origin.parent_path());
    const Event first = make_event(participants, kFirstRevision);
    const Event second = make_event(participants + kAddedInSecond, kSecondRevision);
    // The portraits are drawn: the font caches go (leak checkers see none).
    cairo_debug_reset_static_data();
    FcFini();
    auto repo = gate::test::SnapshotRepo::init(origin, true);
    const std::string first_commit = repo.commit(render(first), "Snapshot " + std::string(kFirstRevision));
    // HEAD names "main", the branch a station syncs; "next" starts at the
    // first commit and takes the second on top of it.
    git_oid oid;
    git_reference* head = nullptr;
    git_reference* next = nullptr;
    if (git_reference_symbolic_create(&head, repo.handle(), "HEAD", "refs/heads/main", 1, "demo") != 0 ||
        git_oid_fromstr(&oid, first_commit.c_str()) != 0 ||
        git_reference_create(&next, repo.handle(), "refs/heads/next", &oid, 1, "demo") != 0) {
      git_reference_free(head);
      std::fprintf(stderr, "gate-demo-data: the branches cannot be set: %s\n",
                   git_error_last() != nullptr ? git_error_last()->message : "unknown");
      return 1;
    }
    git_reference_free(head);
    git_reference_free(next);
    repo.commit(render(second), "Snapshot " + std::string(kSecondRevision), "refs/heads/next");

    if (config && !write_config(*config, origin)) return 1;

    const auto& people = first.spec.participants;
    const auto& permit = people[1];
    const auto& guest = people[24];  // P00025, a hall guest
    const auto& qr = people[2];
    std::printf("repository: file://%s\n", origin.string().c_str());
    std::printf("gate: G1 Gerbang Utama (%zu participants, revision %s; branch next: %s)\n", people.size(),
                std::string(kFirstRevision).c_str(), std::string(kSecondRevision).c_str());
    std::printf("permit: %s %s\n", permit.rfid[0].c_str(), permit.name.c_str());
    std::printf("other-gate: %s %s\n", guest.rfid[0].c_str(), guest.name.c_str());
    std::printf("other-gate-opens: %s\n", gates_opened_by(first.spec, guest.rfid[0]).c_str());
    std::printf("unknown: %s\n", std::string(kUnknownCard).c_str());
    std::printf("qr: %s %s\n", qr.qr[0].c_str(), qr.name.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gate-demo-data: %s\n", e.what());
    return 1;
  }
  return 0;
}
