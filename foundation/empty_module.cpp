// Placeholder translation unit for a module folder that has no sources yet.
namespace {
[[maybe_unused]] int kEmptyModule = 0;
}
