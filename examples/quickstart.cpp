// Chunks in the embedded in-memory store, found by a vector retriever and
// reranked by embedding similarity, on one io_context.
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <vexl_core/async.hpp>
#include <vexl_core/chunk.hpp>
#include <vexl_datastore/in_memory_data_store.hpp>
#include <vexl_retrieval/reranker/similarity_reranker.hpp>
#include <vexl_retrieval/retriever/vector_retriever_v2.hpp>

using vexl_core::Chunk;

// Builds a store of three chunks, takes the two nearest to the question and reorders them by
// similarity to it before printing each id and content.
vexl_core::awaitable<void> answer(std::string question) {
  // Without an embedding model of its own the store uses a local hashing one.
  auto store = std::make_shared<vexl_datastore::InMemoryDataStore>();
  std::vector<Chunk> chunks{
      {.id = "starter", .content = "Feed a sourdough starter flour and water every day."},
      {.id = "tyre", .content = "Check the tyre pressure before a long ride."},
      {.id = "rise", .content = "A lively sourdough starter makes the bread rise."},
  };
  // Awaited before any search, so the retriever finds the chunks already embedded; the vector is
  // moved in and not used after.
  co_await store->add_chunks(std::move(chunks));

  vexl_retrieval::retriever::VectorRetriever retriever(store);
  // Of the three chunks, at most two reach the reranker.
  vexl_retrieval::retriever::RetrieveOptions options{.top_k = 2};
  auto found = co_await retriever.retrieve(question, options);

  // The store's own model embeds the question as well, so the question and the chunks are compared
  // in one vector space.
  vexl_retrieval::reranker::SimilarityReranker reranker(store->em_invoker());
  std::optional<std::string> query = question;
  auto ranked = co_await reranker.rerank(std::move(found), std::move(query));
  for (const Chunk& chunk : ranked) std::cout << chunk.id << ": " << chunk.content << "\n";
}

int main() {
  boost::asio::io_context context;
  // The handler rethrows a failure of answer, so it leaves context.run() and ends main rather than
  // being dropped.
  boost::asio::co_spawn(context, answer("How do I keep my sourdough starter healthy?"),
                        [](std::exception_ptr error) {
                          if (error) std::rethrow_exception(error);
                        });
  context.run();
}
