// Anchor of the core_store library.
namespace core_store {}
