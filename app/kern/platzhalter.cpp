// Keeps the library non-empty until the controller lands.
namespace velmora { int kernPlatzhalter() { return 0; } }
